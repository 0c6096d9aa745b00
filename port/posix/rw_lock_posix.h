// POSIX side of RwLock (see port/rw_lock.h for the contract).
//
// Default: a reader-distributed lock. Each thread is given one of kReaderSlots counters, each on
// its own cache line; a reader bumps its counter and proceeds unless a writer has raised the
// flag. A writer serialises with other writers on a mutex, raises the flag, and waits until every
// counter has drained. Readers that meet a raised flag step back and sleep on it, so long
// exclusive holds (a dump of a shard to disk) do not spin.
//
// Built with TALLOWCASK_PTHREAD_RWLOCK it is a plain pthread_rwlock_t instead (kept for
// benchmarks that measure what the distributed lock buys).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#if defined(TALLOWCASK_PTHREAD_RWLOCK)
#include <pthread.h>
#endif

namespace tallowcask::port {

#if defined(TALLOWCASK_PTHREAD_RWLOCK)

class RwLock {
 public:
  RwLock() { pthread_rwlock_init(&lock_, nullptr); }
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }
  void lock_exclusive() { pthread_rwlock_wrlock(&lock_); }
  void unlock_exclusive() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

#else

class RwLock {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock_shared();
  void unlock_shared();
  void lock_exclusive();
  void unlock_exclusive();

 private:
  static constexpr int kReaderSlots = 16;
  struct alignas(64) ReaderSlot {
    std::atomic<int32_t> readers{0};
  };

  ReaderSlot slots_[kReaderSlots];
  alignas(64) std::atomic<int32_t> writer_{0};  // 1 while a writer holds or is draining readers
  std::mutex writers_;                          // one writer at a time
};

#endif

}  // namespace tallowcask::port
