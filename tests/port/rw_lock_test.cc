// The shard lock's exclusion: writers keep a pair of plain (non-atomic) fields equal under the
// exclusive lock; readers check them under the shared lock. A lock that let a reader in beside a
// writer shows up as a mismatch, and under ThreadSanitizer as a data race.
#include "port/rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/test_threads.h"

namespace tallowcask::port {
namespace {

TEST(RwLock, ExclusiveHoldersExcludeEveryone) {
  RwLock lock;
  long first = 0, second = 0;
  std::atomic<long> mismatches{0};
  testing::TestThreads threads;
  for (int t = 0; t < 12; ++t) {
    threads.start([&, t] {
      for (int i = 0; i < 20000; ++i) {
        if (t % 4 == 0) {
          lock.lock_exclusive();
          ++first;
          ++second;
          lock.unlock_exclusive();
        } else {
          lock.lock_shared();
          if (first != second)
            mismatches++;
          lock.unlock_shared();
        }
      }
    });
  }
  threads.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(first, 3 * 20000);
}

TEST(RwLock, ReadersShareTheLock) {
  RwLock lock;
  lock.lock_shared();
  testing::TestThreads::run_on_another_thread([&] {
    lock.lock_shared();  // would deadlock if shared holders excluded each other
    lock.unlock_shared();
  });
  lock.unlock_shared();
  lock.lock_exclusive();
  lock.unlock_exclusive();
}

// Threads that meet a long exclusive hold (a dump writing a shard) end up asleep on the lock; the
// unlock must wake every one of them, readers and writers alike. A lost wake-up hangs here.
TEST(RwLock, LongHoldParksWaitersAndUnlockWakesThemAll) {
  RwLock lock;
  std::atomic<int> done{0};
  lock.lock_exclusive();
  testing::TestThreads waiters;
  for (int t = 0; t < 6; ++t) {
    waiters.start([&, t] {
      for (int round = 0; round < 3; ++round) {
        if (t % 2 == 0) {
          lock.lock_shared();
          lock.unlock_shared();
        } else {
          lock.lock_exclusive();
          lock.unlock_exclusive();
        }
      }
      done++;
    });
  }
  // Long enough for the waiters to give up spinning and go to sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(done.load(), 0);
  lock.unlock_exclusive();
  waiters.join();
  EXPECT_EQ(done.load(), 6);
}

}  // namespace
}  // namespace tallowcask::port
