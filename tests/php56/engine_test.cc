// What the stand-in engine guarantees the module, and what it catches the module doing.
#include <atomic>
#include <thread>
#include <vector>

#include "php56/standin/replay.h"
#include "tests/php56/loaded_module.h"
#include "tests/support/test_threads.h"

namespace tallowcask::testing {
namespace {

using Engine = LoadedModule;

TEST_F(Engine, ReportsLeakedAndForeignBlocks) {
  engine_request_begin();
  _efree(_emalloc(8));
  void* kept = _emalloc(8);
  // The first block was freed and `kept` was not, so ending the request reports 1 leaked block.
  EXPECT_EQ(engine_request_end(), 1);
  void* foreign = nullptr;
  TestThreads::run_on_another_thread([&] {
    engine_request_begin();
    foreign = _emalloc(8);
    // The free comes from a third thread while the owner's request is still open. It counts as one
    // bad free and does not release the block, so the owner's request still ends with 1 leak.
    TestThreads::run_on_another_thread([&] { _efree(foreign); });
    EXPECT_EQ(engine_request_end(), 1);
  });
  EXPECT_EQ(engine_bad_frees(), 1);
  (void)kept;
  engine_reset_reports();
}

TEST_F(Engine, ThousandsOfRequestsLeakNoRequestMemory) {
  start_fresh();
  standin::ReplayOptions options;
  options.threads = 4;
  options.requests = 2500;
  options.ids = 200;
  options.write_percent = 40;
  options.destroy_percent = 10;
  options.gc_every = 50;
  options.gc_lifetime = 0;
  const auto result = standin::replay(handler(), options);
  // With 200 ids for 2500 requests, ids must recur. Without hits, zero leaks could come from a run
  // that never read a session back.
  EXPECT_GT(result.hits, 0);
  EXPECT_EQ(result.leaked_blocks, 0);
  EXPECT_EQ(engine_live_blocks(), 0);
}

// Threads that existed before start-up and threads made after it all get a constructed
// ModuleGlobals block carrying the configured dump path.
TEST_F(Engine, GlobalsAreConstructedBeforeUseOnEveryThread) {
  std::atomic<int> ready{0};
  std::atomic<bool> started{false};
  std::vector<std::string> seen(8);
  TestThreads threads;
  auto look = [&](int i, bool early) {
    if (early) {  // this thread's resources exist before the module's do
      engine_request_begin();
      engine_request_end();
      ready++;
      while (!started.load() && !threads.stopping())
        std::this_thread::yield();
    }
    engine_request_begin();
    auto* globals = static_cast<char**>(engine_resource_block(engine_resource_count()));
    // Each thread writes only its own element of a vector sized beforehand, so no lock is needed;
    // the elements are read after the join.
    seen[i] = globals == nullptr || *globals == nullptr ? "(null)" : *globals;
    engine_request_end();
  };
  for (int i = 0; i < 4; ++i)
    threads.start([&look, i] { look(i, true); });
  // Start-up must wait until all four early threads have finished a request, or they would not
  // predate the module's resource.
  while (ready.load() < 4)
    std::this_thread::yield();
  start_fresh({{"tallowcask.save_path", "/dump/for/every/thread"}});
  const int id = engine_resource_count();
  EXPECT_EQ(engine_resource_size(id), sizeof(char*));
  started = true;
  for (int i = 4; i < 8; ++i)
    threads.start([&look, i] { look(i, false); });
  threads.join();
  for (const auto& path : seen)
    EXPECT_EQ(path, "/dump/for/every/thread");
  // One construction for each of the 8 threads plus one beyond them; an early thread's second
  // request must not construct again.
  EXPECT_EQ(engine_resource_constructions(id), 1 + 8);
}

}  // namespace
}  // namespace tallowcask::testing
