// SessionRecord: one stored session value, shared by the shard table and its readers.
//
// A record is created with refs = 1 (the reference its table entry holds); each reader that
// copies the bytes holds one more while it copies. Apart from refs, a record is written only
// before it is published in a table and is read-only afterwards; the one exception is `stamp`,
// which touch() may refresh, and only under the shard's exclusive lock (every reader of `stamp`
// holds that lock too). Any thread may drop the last reference; that thread frees the record.
#pragma once

#include <cstdint>

namespace tallowcask {

struct SessionRecord {
  char* data;      // exactly `length` bytes on the process heap, owned by the record; null if 0
  int32_t length;  // number of bytes in data
  int64_t stamp;   // seconds since the Unix epoch: start of the request that last wrote it
  int32_t refs;    // current holders; changed only through port::atomic_*
};

// A new record with refs = 1 and room for `length` bytes (no buffer for 0), its bytes not yet
// filled in. Returns null if the process heap refused either allocation or length < 0.
SessionRecord* allocate_record(int32_t length, int64_t stamp);

// A new record holding a copy of `length` bytes, with refs = 1, or null as allocate_record.
SessionRecord* new_record(const char* bytes, int32_t length, int64_t stamp);

// Drops one reference; frees the record when it was the last. Returns true when this call
// freed it (so tests can check that exactly one holder does).
bool release_record(SessionRecord* record);

}  // namespace tallowcask
