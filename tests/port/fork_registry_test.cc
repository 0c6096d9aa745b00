// The fork registry: a fork while another thread holds a registered object's lock waits for
// it, so the child can take that lock; the child's hook runs with the object's locks held; both
// sides end with every lock released; an object removed from the registry is left alone.
#include "port/fork_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "tests/support/test_threads.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tallowcask::port {
namespace {

class Guarded {
 public:
  Guarded() { ForkRegistry<Guarded>::add(this); }
  ~Guarded() { ForkRegistry<Guarded>::remove(this); }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  void leave_registry() { ForkRegistry<Guarded>::remove(this); }

  std::mutex mutex;
  int times_locked = 0;          // by the fork handlers
  bool held = false;             // the handlers hold mutex
  bool child_hook_ran = false;   // after_fork_in_child ran
  bool child_hook_held = false;  // and found mutex held

 private:
  friend class ForkRegistry<Guarded>;
  void lock_for_fork() {
    mutex.lock();
    held = true;
    ++times_locked;
  }
  void unlock_after_fork() {
    held = false;
    mutex.unlock();
  }
  void after_fork_in_child() {
    child_hook_ran = true;
    child_hook_held = held;
  }
  Guarded* next_live_ = nullptr;
};

#if !defined(_WIN32)
TEST(ForkRegistryTest, ForkWaitsForAHeldLockAndTheChildInheritsNone) {
  Guarded live;
  Guarded removed;
  removed.leave_registry();

  std::atomic<bool> holding{false};
  std::atomic<bool> released{false};
  testing::TestThreads threads;
  threads.start([&] {
    std::lock_guard<std::mutex> hold(live.mutex);
    holding.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    released.store(true);
  });
  while (!holding.load())
    std::this_thread::yield();

  // The child's verdict comes through a pipe: ThreadSanitizer gives a child's exit a code of
  // its own for the parent's threads it does not have.
  int verdict[2];
  ASSERT_EQ(pipe(verdict), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(30);  // an inherited held lock would hang the child: fail it instead
    const bool ok = live.child_hook_ran && live.child_hook_held && !live.held &&
                    live.mutex.try_lock() && removed.times_locked == 0 && !removed.child_hook_ran;
    const char answer = ok ? 'y' : 'n';
    _exit(write(verdict[1], &answer, 1) == 1 ? 0 : 1);
  }
  close(verdict[1]);
  EXPECT_TRUE(released.load()) << "fork did not wait for the lock's holder";
  char answer = 0;
  EXPECT_EQ(read(verdict[0], &answer, 1), 1);
  close(verdict[0]);
  EXPECT_EQ(answer, 'y') << "in the child: the hook did not run with the lock held, the lock "
                            "stayed held, or the removed object was touched";
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);

  EXPECT_EQ(live.times_locked, 1);
  EXPECT_FALSE(live.held);
  EXPECT_FALSE(live.child_hook_ran);
  ASSERT_TRUE(live.mutex.try_lock());
  live.mutex.unlock();
  EXPECT_EQ(removed.times_locked, 0);
}
#endif

}  // namespace
}  // namespace tallowcask::port
