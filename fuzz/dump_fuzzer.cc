// libFuzzer target: any bytes as a dump file, through the module's loader and every command of
// tallowcask-dump. Whatever the loader takes must save and load back to the same sessions.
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
#include "dump/dump_sum.h"
#include "dump/session_dump.h"
#include "dumptool/commands.h"
#include "store/session_store.h"

namespace {

namespace fs = std::filesystem;
using namespace tallowcask;

const fs::path& scratch() {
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

void write_file(const fs::path& file, const uint8_t* data, size_t size) {
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr)
    std::abort();
  if (size > 0 && std::fwrite(data, 1, size, out) != size)
    std::abort();
  std::fclose(out);
}

std::string read_file(const fs::path& file) {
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

}  // namespace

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

namespace {

// The sessions of a dump the module wrote, each shard's run sorted: a store's table order within
// a shard is its own (keyed hashing), but the shards come in order.
std::vector<std::string> sessions_of(const fs::path& file) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& dir = scratch();
  const QuietStderr quiet;
  const fs::path dump = dir / "dump";
  write_file(dump, data, size);
  // The companion parser sees the same bytes.
  DumpSum sum;
  parse_dump_sum(reinterpret_cast<const char*>(data), size, &sum);

  dumptool::Options options;
  options.now = 1800000000;
  dumptool::run_verify(dump.c_str(), options);
  dumptool::run_info(dump.c_str(), options);
  dumptool::run_list(dump.c_str(), options);
  dumptool::run_export(dump.c_str(), options);
  dumptool::run_export_redis(dump.c_str(), options);

  // What the loader took saves and loads back to the same sessions: saved again, the same
  // sessions in the same shards (within a shard each store keeps its own table order).
  const fs::path again = dir / "again";
  const fs::path twice = dir / "twice";
  {
    SessionStore loaded;
    load_dump(&loaded, dump.c_str());
    if (save_dump(&loaded, again.c_str()) != 0)
      std::abort();
  }
  {
    SessionStore reloaded;
    if (load_dump(&reloaded, again.c_str()) != 0 || save_dump(&reloaded, twice.c_str()) != 0)
      std::abort();
  }
  if (read_file(again).size() != read_file(twice).size() ||
      sessions_of(again) != sessions_of(twice))
    std::abort();

  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored))
    fs::remove(entry.path(), ignored);
  return 0;
}
