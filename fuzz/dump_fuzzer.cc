// libFuzzer target: any bytes as a dump file, through the module's loader and every command of
// tallowcask-dump. Whatever the loader takes must save and load back to the same sessions.
#include <cstdint>
#include <cstdlib>

#include "dump/dump_sum.h"
#include "dump/session_dump.h"
#include "fuzz/fuzz_files.h"
#include "store/session_store.h"

using namespace tallowcask;
using namespace tallowcask::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& dir = scratch();
  const QuietStderr quiet;
  const fs::path dump = dir / "dump";
  write_file(dump, data, size);
  // The companion parser sees the same bytes.
  DumpSum sum;
  parse_dump_sum(reinterpret_cast<const char*>(data), size, &sum);

  run_read_commands(dump);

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

  clear_scratch();
  return 0;
}
