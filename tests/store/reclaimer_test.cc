// The background reclaimer: notes cost requests nothing but a look, its thread removes what they
// count as expired (and only that), it stops and starts again, and a forked child inherits no
// stripe lock from it and reclaims with a thread of its own.
#include "store/reclaimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "heap_failure.h"
#include "store_fixture.h"
#include "tests/support/test_threads.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tallowcask {
namespace {

using testing::StoreTest;
using testing::TestThreads;

constexpr int64_t kNow = 1'700'000'000;

std::string id_of(const char* prefix, int n) {
  return std::string(1, "0123456789abcdef"[n % 16]) + prefix + std::to_string(n);
}

// Waits until `done()` holds, for at most 20 s; returns whether it did.
template <typename Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct Journaled {
  std::atomic<int64_t> calls{0};
  std::atomic<int64_t> oldest_kept{0};
  static void record(void* self, int64_t oldest_kept) {
    auto* j = static_cast<Journaled*>(self);
    j->oldest_kept.store(oldest_kept);
    j->calls.fetch_add(1);
  }
};

class ReclaimerTest : public StoreTest {
 protected:
  void fill(const char* prefix, int count, int64_t stamp) {
    for (int n = 0; n < count; ++n)
      set(id_of(prefix, n), "value", stamp);
  }
  int64_t sessions() { return static_cast<int64_t>(store_.size()); }
  int64_t expired() { return store_.read_figures().expired; }
};

TEST_F(ReclaimerTest, RemovesWhatTheNotedCutoffExpiresAndNothingElse) {
  Journaled journaled;
  Reclaimer reclaimer(&store_, &Journaled::record, &journaled);
  fill("old", 5000, kNow - 100);
  fill("young", 500, kNow - 10);
  // Nothing expired at this cutoff: no thread is started for it.
  EXPECT_TRUE(reclaimer.note(kNow - 200));
  EXPECT_FALSE(reclaimer.running());
  EXPECT_TRUE(reclaimer.note(kNow - 60));
  EXPECT_TRUE(reclaimer.running());
  ASSERT_TRUE(eventually([&] { return journaled.calls.load() > 0; }));
  EXPECT_EQ(sessions(), 500);
  EXPECT_EQ(expired(), 5000);
  EXPECT_EQ(journaled.oldest_kept.load(), kNow - 60);
  EXPECT_EQ(reclaimer.stats().removed, 5000);
  for (int n = 0; n < 500; n += 37)
    EXPECT_EQ(get(id_of("young", n)), "value");
  EXPECT_EQ(get(id_of("old", 7)), std::nullopt);
}

// Of the cutoffs noted together the highest counts: it is what the most demanding request asks.
TEST_F(ReclaimerTest, TakesTheHighestCutoffNoted) {
  Reclaimer reclaimer(&store_);
  fill("a", 300, kNow - 300);
  fill("b", 300, kNow - 100);
  fill("c", 300, kNow);
  reclaimer.note(kNow - 200);  // starts the thread: "a" is due
  reclaimer.note(kNow - 50);
  reclaimer.note(kNow - 250);
  ASSERT_TRUE(eventually([&] { return sessions() == 300; }));
  EXPECT_EQ(get(id_of("c", 1)), "value");
  reclaimer.stop();  // joins the thread after its slice: a pass past the highest cutoff shows now
  EXPECT_EQ(sessions(), 300);
}

// Sessions written after the thread's last pass expire in turn, found by the pass a later
// cutoff brings (at once, or at the latest at the next second's look); once stopped, the
// thread starts again at the next note that finds work.
TEST_F(ReclaimerTest, LaterSessionsAndARestartedThread) {
  Reclaimer reclaimer(&store_);
  fill("first", 1000, kNow);
  reclaimer.note(kNow + 1);
  ASSERT_TRUE(eventually([&] { return sessions() == 0; }));
  fill("second", 1000, kNow + 5);  // into stripes the pass left empty
  reclaimer.note(kNow + 2);
  reclaimer.note(kNow + 6);
  ASSERT_TRUE(eventually([&] { return sessions() == 0; }));
  reclaimer.stop();
  EXPECT_FALSE(reclaimer.running());
  fill("third", 1000, kNow + 10);
  reclaimer.note(kNow + 11);
  EXPECT_TRUE(reclaimer.running());
  ASSERT_TRUE(eventually([&] { return sessions() == 0; }));
  EXPECT_EQ(expired(), 3000);
}

// A session older than anything the last pass left (a fill, another process's journal) wakes
// no one by its cutoff; the thread's look once a second finds it.
TEST_F(ReclaimerTest, AnOlderStampIsFoundByTheLookOnceASecond) {
  Reclaimer reclaimer(&store_);
  fill("old", 100, kNow - 100);
  fill("live", 100, kNow);
  reclaimer.note(kNow - 50);
  ASSERT_TRUE(eventually([&] { return sessions() == 100; }));
  set(id_of("older", 1), "value", kNow - 100);
  reclaimer.note(kNow - 40);
  EXPECT_TRUE(eventually([&] { return sessions() == 100 && !get(id_of("older", 1)); }));
}

// A heap that refuses the batch's array leaves the thread releasing slice by slice, and under a
// memory cap the batch is released in parts of at most 1/16 of it: either way every expired
// session goes.
TEST_F(ReclaimerTest, ReleasesSliceBySliceWhenTheHeapRefusesItsBatch) {
  fill("old", 5000, kNow - 100);
  {
    testing::HeapFailure refuse(0, true);
    Reclaimer reclaimer(&store_);
    reclaimer.note(kNow);
    ASSERT_TRUE(eventually([&] { return sessions() == 0; }));
    EXPECT_GT(refuse.failures(), 0);
  }
  store_.set_max_bytes(int64_t{64} << 20);
  fill("capped", 20000, kNow - 100);
  Reclaimer reclaimer(&store_);
  reclaimer.note(kNow);
  EXPECT_TRUE(eventually([&] { return sessions() == 0; }));
  EXPECT_EQ(expired(), 25000);
}

// Request threads write, read, touch and note while the thread reclaims: every expired session
// goes, exactly once, and no live one does.
TEST_F(ReclaimerTest, ConcurrentRequestsKeepTheirLiveSessions) {
  constexpr int kExpiring = 20000, kThreads = 4, kPerThread = 300;
  fill("old", kExpiring, kNow - 100);
  Reclaimer reclaimer(&store_);
  {
    TestThreads threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.start([&, t] {
        testing::CountingAllocator memory;
        for (int n = 0; n < kPerThread; ++n) {
          const std::string key = id_of(("live" + std::to_string(t) + "_").c_str(), n);
          ASSERT_EQ(store_.put(key.c_str(), "v", 1, kNow, kNow - 60), 0);
          char* bytes = nullptr;
          int32_t length = 0;
          EXPECT_EQ(store_.fetch(key.c_str(), memory.allocator(), &bytes, &length, kNow - 60), 0);
          memory.free(bytes);
          EXPECT_EQ(store_.touch(key.c_str(), "v", 1, kNow, kNow - 60), 0);
          reclaimer.note(kNow - 60);
        }
        EXPECT_EQ(memory.live_blocks(), 0);
      });
    }
  }
  ASSERT_TRUE(eventually([&] { return sessions() == kThreads * kPerThread; }));
  EXPECT_EQ(expired(), kExpiring);
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(get(id_of(("live" + std::to_string(t) + "_").c_str(), kPerThread - 1)), "v");
}

// Stopping while a pass is under way ends it after its slice; the next note finishes the work.
TEST_F(ReclaimerTest, StopsInTheMiddleOfAPass) {
  Reclaimer reclaimer(&store_);
  fill("old", 50000, kNow - 100);
  reclaimer.note(kNow);
  reclaimer.stop();
  EXPECT_FALSE(reclaimer.running());
  const int64_t left = sessions();
  EXPECT_EQ(left + expired(), 50000);
  reclaimer.note(kNow + 1);
  ASSERT_TRUE(eventually([&] { return sessions() == 0; }));
}

#if !defined(_WIN32)
// A fork while the thread removes sessions: the child can take every stripe's lock (none is
// held by a thread it does not have), and its own note starts its own thread, which reclaims
// the child's store. The parent's thread goes on.
TEST_F(ReclaimerTest, ForkedChildHasNoStripeLockHeldAndReclaimsItself) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in the child of a threaded process";
#endif
  Reclaimer reclaimer(&store_);
  for (int round = 0; round < 20; ++round) {
    fill(("r" + std::to_string(round) + "_").c_str(), 20000, kNow + round);
    const int64_t before = expired();
    reclaimer.note(kNow + round + 1);
    ASSERT_TRUE(eventually([&] { return expired() > before; }));  // at work at the fork
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(30);  // a stripe lock inherited held would hang the child: fail it instead
      SessionStore* store = &store_;
      for (int32_t stripe = 0; stripe < kStripeCount; ++stripe)
        store->write_stripe(stripe, [](StripeTable&) {});
      for (int n = 0; n < 1000; ++n)
        store->put(id_of("child", n).c_str(), "v", 1, kNow + round);
      // Reads keep coming in the child, as they would in a server: a pass that began inside
      // the round the parent's thread had under way leaves the rest to the next second's look.
      const bool reclaimed =
          reclaimer.note(kNow + round + 1) && reclaimer.running() && eventually([&] {
            reclaimer.note(kNow + round + 1);
            return store->size() == 0;
          });
      _exit(reclaimed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
  }
  ASSERT_TRUE(eventually([&] { return sessions() == 0; }));
  EXPECT_EQ(expired(), 20 * 20000);
}
#endif

}  // namespace
}  // namespace tallowcask
