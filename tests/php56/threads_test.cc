// Many request threads on one loaded module, with gc sweeping while they read and write.
#include "php56/standin/replay.h"
#include "tests/php56/loaded_module.h"

namespace tallowcask::testing {
namespace {

using ManyThreads = LoadedModule;

TEST_F(ManyThreads, EveryReadReturnsAValueWrittenForThatId) {
  start_fresh();
  standin::ReplayOptions options;
  options.threads = 16;
  options.requests = 10000;
  options.ids = 1000;
  options.write_percent = 30;
  options.destroy_percent = 5;
  options.gc_every = 500;
  options.gc_lifetime = 0;  // every sweep removes what was written in earlier seconds
  const auto result = standin::replay(handler(), options);
  EXPECT_EQ(result.requests, 16 * 10000);
  EXPECT_GT(result.hits, 0);
  EXPECT_EQ(result.bad_reads, 0);
  EXPECT_EQ(result.stopped_threads, 0);
  EXPECT_EQ(result.failed_writes, 0);
  EXPECT_GT(result.gcs, 0);
  EXPECT_EQ(result.leaked_blocks, 0);
}

}  // namespace
}  // namespace tallowcask::testing
