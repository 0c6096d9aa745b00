// A plain pthread_rwlock_t behind RwLock's interface (see port/rw_lock.h), for the benchmark
// that measures what the store's own reader-distributed lock buys. This folder comes first on
// that benchmark's include path, so the store is built against this header instead of port's.
#pragma once

#include <pthread.h>

#include "port/thread_annotations.h"

namespace tallowcask::port {

class CAPABILITY("shard lock") RwLock {
 public:
  RwLock() noexcept { pthread_rwlock_init(&lock_, nullptr); }
  ~RwLock() { pthread_rwlock_destroy(&lock_); }
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock_shared() ACQUIRE_SHARED() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() RELEASE_SHARED() { pthread_rwlock_unlock(&lock_); }
  void lock_exclusive() ACQUIRE() { pthread_rwlock_wrlock(&lock_); }
  void unlock_exclusive() RELEASE() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

}  // namespace tallowcask::port
