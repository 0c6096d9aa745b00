// Fork awareness for state that has threads or locks of its own: handlers that run in the
// forking thread around fork() (POSIX pthread_atfork), and the process's id. Windows has no
// fork: the handlers are never called there.
//
// Thread rules: register handlers once (at static initialisation or under a once-guard); the
// handlers themselves run in the forking thread, the child's one in a child that has only that
// thread, so they may take and reset locks but must not wait for other threads.
#pragma once

#include <cstdint>

namespace tallowcask::port {

// Registers `prepare` (before fork, in the parent), `parent` (after, in the parent) and `child`
// (after, in the child). Any may be null. Returns 0, or -1.
int on_fork(void (*prepare)(), void (*parent)(), void (*child)());

// The calling process's id.
int64_t process_id();

}  // namespace tallowcask::port
