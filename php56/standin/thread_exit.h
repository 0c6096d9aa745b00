// Running a clean-up when a thread exits, for per-thread state whose owner is not the thread's
// own code. A thread_local object with a destructor would do on some systems, but not in a DLL
// everywhere, so each system's own thread-exit hook is used.
//
// Thread-safe. The clean-up runs on the exiting thread; the process's last thread may exit
// without it.
#pragma once

namespace tallowcask::standin {

// Calls delete_state(state) when the calling thread exits. One state per thread.
void delete_at_thread_exit(void* state, void (*delete_state)(void*));

}  // namespace tallowcask::standin
