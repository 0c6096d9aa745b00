/*
 * Forwards each RwLock operation to the slim reader/writer lock kept in the opaque word srw_. The
 * cast relies on SRWLOCK being pointer-sized, which the static_assert checks at compile time.
 */
#include "port/rw_lock.h"

#include <windows.h>

namespace tallowcask::port {
namespace {

static_assert(sizeof(SRWLOCK) == sizeof(void*), "SRWLOCK must fit the opaque word");

SRWLOCK* srw(void** word) {
  return reinterpret_cast<SRWLOCK*>(word);
}

}  // namespace

RwLock::RwLock() noexcept {
  InitializeSRWLock(srw(&srw_));
}
void RwLock::lock_shared() {
  AcquireSRWLockShared(srw(&srw_));
}
void RwLock::unlock_shared() {
  ReleaseSRWLockShared(srw(&srw_));
}
void RwLock::lock_exclusive() {
  AcquireSRWLockExclusive(srw(&srw_));
}
void RwLock::unlock_exclusive() {
  ReleaseSRWLockExclusive(srw(&srw_));
}

}  // namespace tallowcask::port
