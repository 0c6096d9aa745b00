#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "port/robust_mutex.h"

namespace tallowcask::port {

static_assert(sizeof(pthread_mutex_t) <= sizeof(RobustMutex));

namespace {
pthread_mutex_t* native(RobustMutex* mutex) {
  return reinterpret_cast<pthread_mutex_t*>(mutex->storage);
}
}  // namespace

int robust_mutex_init(RobustMutex* mutex) {
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0)
    return -1;
  int rc = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  if (rc == 0)
    rc = pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  if (rc == 0)
    rc = pthread_mutex_init(native(mutex), &attributes);
  pthread_mutexattr_destroy(&attributes);
  return rc == 0 ? 0 : -1;
}

uint32_t robust_mutex_size() {
  return static_cast<uint32_t>(sizeof(pthread_mutex_t));
}

// Every guard whose holder_died() was set makes the mutex consistent before unlocking, so a
// mutex is never left unrecoverable by this code; ENOTRECOVERABLE means the memory was damaged
// from outside, and going on would corrupt the store further.
RobustGuard::RobustGuard(RobustMutex* mutex) : mutex_(mutex) {
  const int rc = pthread_mutex_lock(native(mutex_));
  if (rc == EOWNERDEAD) {
    holder_died_ = true;
  } else if (rc != 0) {
    std::fprintf(stderr,
                 "tallowcask: a lock of the shared session store cannot be taken (error %d): "
                 "the store file was damaged from outside; remove it and restart PHP\n",
                 rc);
    std::abort();
  }
}

RobustGuard::~RobustGuard() {
  if (holder_died_)
    pthread_mutex_consistent(native(mutex_));
  pthread_mutex_unlock(native(mutex_));
}

}  // namespace tallowcask::port
