// RwLock: the reader-writer lock that guards one shard of the session store, and the scoped
// guards that take it.
//
// Shared mode admits any number of readers at once; exclusive mode admits one writer and no
// readers. The lock is not recursive and cannot be upgraded from shared to exclusive. A thread
// must release the lock in the mode it took it, on the same thread. Code takes it only through
// SharedLock and ExclusiveLock, so that every path out of a locked scope (early return
// included) releases it; clang's -Wthread-safety checks the holds.
//
// On Windows it is a slim reader/writer lock. Elsewhere readers announce themselves in one of
// several per-thread counters, each on its own cache line, so that readers of a busy shard do
// not all write the same word; a writer raises a flag and waits for the counters to drain.
#pragma once

#include "port/thread_annotations.h"

#if defined(_WIN32)
#include "port/windows/rw_lock_windows.h"
#else
#include "port/posix/rw_lock_posix.h"
#endif

namespace tallowcask::port {

// Holds `lock` shared for the guard's scope.
class SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(RwLock& lock) ACQUIRE_SHARED(lock) : lock_(lock) { lock_.lock_shared(); }
  ~SharedLock() RELEASE() { lock_.unlock_shared(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  RwLock& lock_;
};

// Holds `lock` exclusive for the guard's scope.
class SCOPED_CAPABILITY ExclusiveLock {
 public:
  explicit ExclusiveLock(RwLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock_exclusive(); }
  ~ExclusiveLock() RELEASE() { lock_.unlock_exclusive(); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  RwLock& lock_;
};

}  // namespace tallowcask::port
