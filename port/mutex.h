// Mutex, MutexLock and CondVar: the standard library's mutex and condition variable, declared to
// clang's thread-safety analysis (port/thread_annotations.h), so that the fields a Mutex guards
// and the functions that need it are checked at compile time. For short critical sections whose
// threads may also have to sleep until another one signals them.
//
// Thread rules: as std::mutex and std::condition_variable. A Mutex is not recursive and is
// released on the thread that took it; CondVar::wait_until is called with the Mutex held, gives
// it up while asleep and holds it again when it returns. A CondVar may be destroyed once no
// thread waits on it, even right after it was notified.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "port/thread_annotations.h"

namespace tallowcask::port {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds a Mutex for its own lifetime.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

class CondVar {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Sleeps, without `mutex`, until notified, woken spuriously, or `deadline` passes; returns
  // false in the last case. Callers loop on their own condition.
  bool wait_until(Mutex& mutex, Deadline deadline) REQUIRES(mutex) {
    std::unique_lock<std::mutex> held(mutex.mutex_, std::adopt_lock);
    const bool woken = cv_.wait_until(held, deadline) == std::cv_status::no_timeout;
    held.release();  // the caller's hold goes on
    return woken;
  }

  // Sleeps, without `mutex`, until notified or woken spuriously.
  void wait(Mutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> held(mutex.mutex_, std::adopt_lock);
    cv_.wait(held);
    held.release();
  }

  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace tallowcask::port
