/*
 * Registers fork handlers; pthread_atfork returns its error number, so errno explains nothing
 * after a -1.
 */
#include <pthread.h>
#include <unistd.h>

#include "port/fork.h"

namespace tallowcask::port {

int on_fork(void (*prepare)(), void (*parent)(), void (*child)()) {
  return pthread_atfork(prepare, parent, child) == 0 ? 0 : -1;
}

int64_t process_id() {
  return static_cast<int64_t>(getpid());
}

}  // namespace tallowcask::port
