// SpinLock and SpinGuard: a lock for critical sections of a few instructions (a memcpy, a few
// counters), where sleeping in the kernel would cost more than the section. Waiters spin on a
// read of the flag and yield the processor between looks, so that a holder the scheduler took
// off its core gets it back.
//
// Thread rules: not recursive; released on the thread that took it; never held across anything
// that can block, allocate or take another lock that is not a SpinLock taken in a fixed order.
// Taking it acquires and releasing it releases, as for std::mutex.
#pragma once

#include <atomic>
#include <thread>

#include "port/thread_annotations.h"

namespace tallowcask::port {

class CAPABILITY("mutex") SpinLock {
 public:
  SpinLock() = default;
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  void lock() ACQUIRE() {
    while (held_.exchange(true, std::memory_order_acquire)) {
      while (held_.load(std::memory_order_relaxed))
        std::this_thread::yield();
    }
  }
  void unlock() RELEASE() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

// Holds a SpinLock for its own lifetime.
class SCOPED_CAPABILITY SpinGuard {
 public:
  explicit SpinGuard(SpinLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~SpinGuard() RELEASE() { lock_.unlock(); }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;

 private:
  SpinLock& lock_;
};

}  // namespace tallowcask::port
