// The per-session lock table: exclusion, arrival order, bounded waits, and entries that go when
// their lock does. The concurrency claims run under ThreadSanitizer in the tsan suite.
#include "service/session_lock_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/store/heap_failure.h"
#include "tests/support/test_threads.h"

namespace tallowcask {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::TestThreads;

constexpr int64_t kForever = 60'000;  // long enough that no test should see it run out

SessionLock* must_lock(SessionLockTable& table, const std::string& id, int64_t wait_ms = kForever) {
  SessionLock* held = nullptr;
  EXPECT_EQ(table.lock(id.data(), id.size(), wait_ms, &held), LockResult::kLocked) << id;
  EXPECT_NE(held, nullptr);
  return held;
}

LockResult try_lock(SessionLockTable& table, const std::string& id, int64_t wait_ms,
                    SessionLock** held) {
  return table.lock(id.data(), id.size(), wait_ms, held);
}

// Waits (bounded) until `count` lock() calls are queued.
void await_waiting(const SessionLockTable& table, size_t count) {
  const auto give_up = steady_clock::now() + std::chrono::seconds(30);
  while (table.waiting() != count) {
    ASSERT_LT(steady_clock::now(), give_up) << "waiting for " << count << " queued threads";
    std::this_thread::sleep_for(milliseconds(1));
  }
}

TEST(SessionLockTable, HoldsOneIdAgainstOthersAndLeavesDistinctIdsFree) {
  SessionLockTable table;
  SessionLock* a = must_lock(table, "alpha");
  SessionLock* other = nullptr;
  EXPECT_EQ(try_lock(table, "alpha", 0, &other), LockResult::kTimedOut);
  EXPECT_EQ(other, nullptr);
  // Ids are compared as whole byte strings: a prefix, an extension, a NUL inside are other ids.
  for (const std::string& id :
       std::vector<std::string>{"alph", "alphab", std::string("alpha\0", 6), "beta", ""}) {
    SessionLock* held = nullptr;
    ASSERT_EQ(try_lock(table, id, 0, &held), LockResult::kLocked) << id;
    table.unlock(held);
  }
  EXPECT_EQ(table.entries(), 1u);
  table.unlock(a);
  EXPECT_EQ(table.entries(), 0u);
  table.unlock(nullptr);
  SessionLock* again = must_lock(table, "alpha", 0);
  table.unlock(again);
}

// Every thread does a read-modify-write of a plain counter under the lock: a second holder
// would lose increments, and ThreadSanitizer would report the race.
TEST(SessionLockTable, ExcludesEveryOtherHolderOfTheSameId) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 500;
  SessionLockTable table;
  long counter = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  TestThreads threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.start([&] {
      for (int i = 0; i < kRounds; ++i) {
        SessionLock* held = must_lock(table, "one-session");
        if (inside.fetch_add(1) != 0)
          overlapped = true;
        const long seen = counter;
        if (i % 64 == 0)
          std::this_thread::yield();
        counter = seen + 1;
        inside.fetch_sub(1);
        table.unlock(held);
      }
    });
  }
  threads.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  EXPECT_EQ(table.entries(), 0u);
  EXPECT_EQ(table.waiting(), 0u);
}

// Waiters queued one after another get the lock in that order, each exactly once.
TEST(SessionLockTable, ServesWaitersInTheOrderTheyCame) {
  constexpr int kWaiters = 12;
  SessionLockTable table;
  SessionLock* holder = must_lock(table, "queue");
  std::mutex order_mutex;
  std::vector<int> order;
  TestThreads threads;
  for (int w = 0; w < kWaiters; ++w) {
    threads.start([&, w] {
      SessionLock* held = must_lock(table, "queue");
      {
        std::lock_guard<std::mutex> guard(order_mutex);
        order.push_back(w);
      }
      table.unlock(held);
    });
    await_waiting(table, static_cast<size_t>(w) + 1);
  }
  table.unlock(holder);
  threads.join();
  std::vector<int> expected;
  for (int w = 0; w < kWaiters; ++w)
    expected.push_back(w);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(table.entries(), 0u);
}

// A newcomer arriving while the queue is being served goes behind it: a thread that keeps
// taking the lock again cannot starve one that waits.
TEST(SessionLockTable, ANewcomerNeverOvertakesAWaiter) {
  SessionLockTable table;
  SessionLock* first = must_lock(table, "busy");
  std::atomic<bool> waiter_served{false};
  TestThreads waiter;
  waiter.start([&] {
    SessionLock* held = must_lock(table, "busy");
    waiter_served = true;
    table.unlock(held);
  });
  await_waiting(table, 1);
  table.unlock(first);
  // The lock went to the waiter at unlock: taking it again now must queue behind it.
  SessionLock* again = must_lock(table, "busy");
  EXPECT_TRUE(waiter_served);
  table.unlock(again);
  waiter.join();
}

TEST(SessionLockTable, GivesUpAfterTheWaitAndLeavesTheQueueWhole) {
  SessionLockTable table;
  SessionLock* holder = must_lock(table, "slow");

  const auto start = steady_clock::now();
  SessionLock* held = reinterpret_cast<SessionLock*>(1);
  EXPECT_EQ(try_lock(table, "slow", 60, &held), LockResult::kTimedOut);
  EXPECT_GE(steady_clock::now() - start, milliseconds(60));
  EXPECT_EQ(held, nullptr);
  EXPECT_EQ(table.waiting(), 0u);

  // A waiter that runs out of time between two others leaves them their places.
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto queue = [&](TestThreads& thread, const std::string& name, int64_t wait_ms) {
    thread.start([&, name, wait_ms] {
      SessionLock* mine = nullptr;
      const LockResult result = try_lock(table, "slow", wait_ms, &mine);
      std::lock_guard<std::mutex> guard(order_mutex);
      order.push_back(name + (result == LockResult::kLocked ? "" : " timed out"));
      if (result == LockResult::kLocked)
        table.unlock(mine);
    });
  };
  TestThreads first, middle, last;
  queue(first, "first", kForever);
  await_waiting(table, 1);
  // middle's wait must outlast the start of the thread queued after it: on a loaded machine a
  // thread may take tens of milliseconds to run, and a middle gone before last queues would
  // leave the count at 2 for good.
  queue(middle, "middle", 1000);
  await_waiting(table, 2);
  queue(last, "last", kForever);
  await_waiting(table, 3);
  middle.join();
  table.unlock(holder);
  first.join();
  last.join();
  EXPECT_EQ(order, (std::vector<std::string>{"middle timed out", "first", "last"}));
  EXPECT_EQ(table.entries(), 0u);
  const LockFigures figures = table.figures();
  EXPECT_EQ(figures.waited, 4u);     // the first 60 ms wait, then first, middle and last
  EXPECT_EQ(figures.timed_out, 2u);  // the 60 ms wait and middle
  EXPECT_EQ(figures.held + figures.waiting, 0u);
}

// Unlocks racing the end of a short wait: each waiter either gets the lock (and holds it alone)
// or times out holding nothing, and nothing is left behind.
TEST(SessionLockTable, HandOverRacingATimeoutHoldsOrFailsCleanly) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  SessionLockTable table;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<long> locked{0}, timed_out{0};
  TestThreads threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.start([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        SessionLock* held = nullptr;
        if (try_lock(table, "contended", (t + i) % 3, &held) == LockResult::kTimedOut) {
          ++timed_out;
          continue;
        }
        ++locked;
        if (inside.fetch_add(1) != 0)
          overlapped = true;
        if (i % 8 == 0)
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        inside.fetch_sub(1);
        table.unlock(held);
      }
    });
  }
  threads.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(locked + timed_out, long{kThreads} * kRounds);
  EXPECT_GT(locked, 0);
  EXPECT_EQ(table.entries(), 0u);
  EXPECT_EQ(table.waiting(), 0u);
}

// Entries live only while their lock is held: any number of ids locked over time leaves none.
TEST(SessionLockTable, KeepsNothingForIdsNoLongerLocked) {
  SessionLockTable table;
  std::vector<SessionLock*> held;
  for (int i = 0; i < 1000; ++i)
    held.push_back(must_lock(table, "id" + std::to_string(i)));
  EXPECT_EQ(table.entries(), 1000u);
  for (SessionLock* lock : held)
    table.unlock(lock);
  EXPECT_EQ(table.entries(), 0u);
  for (int i = 0; i < 100'000; ++i) {
    SessionLock* lock = must_lock(table, "passing" + std::to_string(i));
    table.unlock(lock);
  }
  EXPECT_EQ(table.entries(), 0u);
}

// Many threads on a few ids and many of their own, each with a counter guarded by its lock; a
// lock may be given back by a thread other than the one that took it.
TEST(SessionLockTable, ManyThreadsOnSharedAndOwnIds) {
  constexpr int kThreads = 32;
  constexpr int kRounds = 400;
  constexpr int kShared = 4;
  SessionLockTable table;
  std::vector<long> shared(kShared, 0);
  TestThreads threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.start([&, t] {
      long own = 0;
      for (int i = 0; i < kRounds; ++i) {
        const int which = (t * 7 + i) % kShared;
        SessionLock* held = must_lock(table, "shared" + std::to_string(which));
        ++shared[which];
        if (i % 50 == 0) {
          TestThreads::run_on_another_thread([&] { table.unlock(held); });
        } else {
          table.unlock(held);
        }
        SessionLock* mine = must_lock(table, "own" + std::to_string(t) + "-" + std::to_string(i));
        ++own;
        table.unlock(mine);
      }
      EXPECT_EQ(own, kRounds);
    });
  }
  threads.join();
  long total = 0;
  for (long count : shared)
    total += count;
  EXPECT_EQ(total, long{kThreads} * kRounds);
  EXPECT_EQ(table.entries(), 0u);
}

// An entry the heap refuses: nothing is held, nothing is left in the table, and the id can be
// locked as soon as the heap gives again.
TEST(SessionLockTable, AnEntryTheHeapRefusesLocksNothing) {
  SessionLockTable table;
  SessionLock* held = reinterpret_cast<SessionLock*>(1);
  {
    testing::HeapFailure refuse(0);
    EXPECT_EQ(try_lock(table, "refused", kForever, &held), LockResult::kNoMemory);
  }
  EXPECT_EQ(held, nullptr);
  EXPECT_EQ(table.entries(), 0u);
  table.unlock(must_lock(table, "refused", 0));
  EXPECT_EQ(table.entries(), 0u);
}

}  // namespace
}  // namespace tallowcask
