// The shard lock's exclusion: writers keep a pair of plain (non-atomic) fields equal under the
// exclusive lock; readers check them under the shared lock. A lock that let a reader in beside a
// writer shows up as a mismatch, and under ThreadSanitizer as a data race.
#include "port/rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#endif

#include "tests/support/test_threads.h"

namespace tallowcask::port {
namespace {

#if defined(__linux__)
// The kernel's thread id of the calling thread, as /proc/self/task names it.
int32_t this_thread_id() {
  return static_cast<int32_t>(syscall(SYS_gettid));
}

// Whether thread `tid` of this process is asleep in the kernel (state S or D): a thread that
// spins or yields shows R.
bool asleep(int32_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::stringstream text;
  text << stat.rdbuf();
  const std::string line = text.str();
  const size_t end_of_name = line.rfind(')');  // the name may hold spaces and parentheses
  if (end_of_name == std::string::npos || end_of_name + 2 >= line.size())
    return false;
  const char state = line[end_of_name + 2];
  return state == 'S' || state == 'D';
}
#endif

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
  constexpr int kWaiters = 6;
  RwLock lock;
  std::atomic<int> done{0};
  [[maybe_unused]] std::atomic<int32_t> tids[kWaiters] = {};
  lock.lock_exclusive();
  testing::TestThreads waiters;
  for (int t = 0; t < kWaiters; ++t) {
    waiters.start([&, t] {
#if defined(__linux__)
      tids[t].store(this_thread_id());
#endif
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
#if defined(__linux__)
  // Polls, for at most 20 s, until every waiter has given up spinning and sleeps on the lock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto all_asleep = [&] {
    for (auto& tid : tids) {
      if (tid.load() == 0 || !asleep(tid.load()))
        return false;
    }
    return true;
  };
  while (!all_asleep() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_TRUE(all_asleep()) << "a waiter still spins or yields during a long hold";
#endif
  // (Elsewhere the waiters may still be spinning when the lock is released: the test then shows
  // only that each of them gets through.)
  EXPECT_EQ(done.load(), 0);
  lock.unlock_exclusive();
  waiters.join();
  EXPECT_EQ(done.load(), kWaiters);
}

}  // namespace
}  // namespace tallowcask::port
