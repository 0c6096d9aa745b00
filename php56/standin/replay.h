// Replay: many threads playing session requests against a started module, each request an
// open -> read -> (write) -> close over a fixed set of ids, with now and then a destroy or a gc,
// checking that every read returns a value some request wrote for that id.
//
// Thread rules: replay() starts and joins its own threads; the module must be started before
// and stay started until it returns.
#pragma once

#include <cstdint>
#include <string>

#include "php56/engine/engine.h"

namespace tallowcask::standin {

struct ReplayOptions {
  int threads = 4;
  int64_t requests = 10000;  // per thread
  int ids = 1000;
  int write_percent = 20;   // requests that write after reading
  int destroy_percent = 0;  // requests that destroy instead of writing
  int gc_every = 0;         // each thread runs gc once every this many requests; 0: never
  int gc_lifetime = 1440;
  int value_size = 256;  // largest value written, in bytes
};

struct ReplayResult {
  int64_t requests = 0;
  int64_t reads = 0;
  int64_t hits = 0;
  int64_t writes = 0;
  int64_t failed_writes = 0;
  int64_t destroys = 0;
  int64_t gcs = 0;
  int64_t bad_reads = 0;    // values no request wrote for that id
  int stopped_threads = 0;  // threads that stopped early on an exception
  long leaked_blocks = 0;
  double seconds = 0;
  double requests_per_second() const { return seconds > 0 ? requests / seconds : 0; }
};

ReplayResult replay(const SessionModule* handler, const ReplayOptions& options);

// The id of session number `index`: 32 lower-case hex characters, spread over the shards.
std::string replay_id(int index);

// One line describing the run, e.g. for the driver's output.
std::string describe(const ReplayOptions& options, const ReplayResult& result);

}  // namespace tallowcask::standin
