// Windows side of RwLock (see port/rw_lock.h for the contract): a slim reader/writer lock.
// The SRWLOCK is held as an opaque pointer-sized word so that <windows.h> stays out of the core.
#pragma once

#include "port/thread_annotations.h"

namespace tallowcask::port {

class CAPABILITY("shard lock") RwLock {
 public:
  RwLock() noexcept;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock_shared() ACQUIRE_SHARED();
  void unlock_shared() RELEASE_SHARED();
  void lock_exclusive() ACQUIRE();
  void unlock_exclusive() RELEASE();

 private:
  void* srw_;  // storage for one SRWLOCK (a single pointer-sized word)
};

}  // namespace tallowcask::port
