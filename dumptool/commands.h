// The commands of tallowcask-dump. Each returns the program's exit code (dumptool/
// session_source.h) and writes its results to standard output, its messages to standard error.
#pragma once

#include <cstdint>
#include <string>

namespace tallowcask::dumptool {

struct Options {
  bool show_ids = false;   // list: print whole ids
  bool force = false;      // import-files: replace an existing output file
  bool dump_only = false;  // read the dump alone, not the journal beside it
  int64_t lifetime = -1;   // seconds; -1 when not given
  std::string prefix = "PHPREDIS_SESSION:";
  bool prefix_given = false;  // --prefix was given (import-redis: over the address's prefix=)
  std::string output;         // import-files, import-redis: -o FILE
  std::string redis_url;      // export-redis: --redis URL, send to that server
  int64_t now = -1;           // the current time; -1 for the clock (tests set it)
};

int run_info(const char* file, const Options& options);
int run_verify(const char* file, const Options& options);
int run_list(const char* file, const Options& options);
int run_export(const char* file, const Options& options);
int run_import_files(const char* directory, const Options& options);
int run_export_redis(const char* file, const Options& options);
// `url` in tallowcask.redis' syntax (the redis extension's session.save_path).
int run_import_redis(const char* url, const Options& options);

// "2026-12-23T20:15:00Z"
std::string utc_text(int64_t seconds);

// An id with all but its first four characters hidden, so that a listing never shows a secret.
std::string masked_id(const std::string& id);

}  // namespace tallowcask::dumptool
