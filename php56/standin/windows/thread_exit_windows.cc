#include <windows.h>

#include "php56/standin/thread_exit.h"

namespace tallowcask::standin {
namespace {

void (*deleter)(void*) = nullptr;

void WINAPI run_deleter(void* state) {
  if (state != nullptr)
    deleter(state);
}

}  // namespace

// Fiber-local storage callbacks run on the exiting thread, like a POSIX key's destructor.
void delete_at_thread_exit(void* state, void (*delete_state)(void*)) {
  static const DWORD index = (deleter = delete_state, FlsAlloc(&run_deleter));
  FlsSetValue(index, state);
}

}  // namespace tallowcask::standin
