// What the fuzz targets share: a scratch folder, whole-file reads and writes, standard error
// sent away while the module runs, the read-only commands of tallowcask-dump, and the sessions a
// dump holds in a form two dumps can be compared by. One fuzzing process runs one input at a time:
// nothing here is for threads.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dump/dump_reader.h"
#include "dumptool/commands.h"
#include "port/file.h"
#include "store/session_key.h"

namespace tallowcask::fuzz {

namespace fs = std::filesystem;

inline const fs::path& scratch() {
  static const fs::path dir = [] {
    // In memory where there is a tmpfs: every save syncs its files, which a disk makes slow.
    const fs::path base =
        fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path made = base / ("tallowcask-fuzz-" + std::to_string(getpid()));
    fs::create_directories(made);
    // The commands' output is not what is under test.
    std::freopen("/dev/null", "w", stdout);
    return made;
  }();
  return dir;
}

inline void write_file(const fs::path& file, const uint8_t* data, size_t size) {
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr)
    std::abort();
  if (size > 0 && std::fwrite(data, 1, size, out) != size)
    std::abort();
  std::fclose(out);
}

inline std::string read_file(const fs::path& file) {
  std::string bytes;
  std::FILE* in = std::fopen(file.c_str(), "rb");
  if (in == nullptr)
    std::abort();
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof(chunk), in)) > 0)
    bytes.append(chunk, got);
  std::fclose(in);
  return bytes;
}

// Sends standard error (the module's messages) away while it lives; libFuzzer's own reports
// go to the real one.
class QuietStderr {
 public:
  QuietStderr() : saved_(dup(2)) {
    std::fflush(stderr);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 2);
    close(null);
  }
  ~QuietStderr() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }

 private:
  int saved_;
};

// The sessions of a dump the module wrote, each shard's run sorted: a store's table order within
// a shard is its own (keyed hashing), but the shards come in order.
inline std::vector<std::string> sessions_of(const fs::path& file) {
  port::OpenRefusal refusal;
  const port::FileHandle handle = port::open_regular(file.c_str(), &refusal);
  if (handle == port::kNoFile)
    std::abort();
  std::vector<std::string> sessions;
  DumpReader reader;
  DumpRecordHead head;
  int32_t last_shard = -1;
  size_t run_begin = 0;
  const auto sort_run = [&] {
    std::sort(sessions.begin() + static_cast<std::ptrdiff_t>(run_begin), sessions.end());
    run_begin = sessions.size();
  };
  bool reading = reader.start(handle);
  while (reading && reader.next(&head)) {
    std::string session(head.key, head.key_length);
    const int32_t shard = shard_of(session.c_str());
    if (shard < last_shard)
      std::abort();  // shards out of order
    if (shard != last_shard)
      sort_run();
    last_shard = shard;
    session.append(reinterpret_cast<const char*>(&head.stamp), sizeof(head.stamp));
    std::string data(static_cast<size_t>(head.length), '\0');
    if (!reader.read_data(data.data()))
      std::abort();
    sessions.push_back(session + data);
  }
  port::close_file(handle);
  if (reader.fault() != DumpFault::kNone)
    std::abort();
  sort_run();
  return sessions;
}

// Every read-only command of tallowcask-dump on `file` (with a journal beside it, if any), at a
// fixed time: their output is not what is under test, only that they get through.
inline void run_read_commands(const fs::path& file) {
  dumptool::Options options;
  options.now = 1800000000;
  dumptool::run_verify(file.c_str(), options);
  dumptool::run_info(file.c_str(), options);
  dumptool::run_list(file.c_str(), options);
  dumptool::run_export(file.c_str(), options);
  dumptool::run_export_redis(file.c_str(), options);
}

// Removes everything in the scratch folder.
inline void clear_scratch() {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(scratch(), ignored))
    fs::remove(entry.path(), ignored);
}

}  // namespace tallowcask::fuzz
