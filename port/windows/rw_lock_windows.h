// Windows side of RwLock (see port/rw_lock.h for the contract): a slim reader/writer lock.
// The SRWLOCK is held as an opaque pointer-sized word so that <windows.h> stays out of the core.
#pragma once

namespace tallowcask::port {

class RwLock {
 public:
  RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock_shared();
  void unlock_shared();
  void lock_exclusive();
  void unlock_exclusive();

 private:
  void* srw_;  // storage for one SRWLOCK (a single pointer-sized word)
};

}  // namespace tallowcask::port
