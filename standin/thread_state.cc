/*
 * Keeps one state per thread, giving back what it holds at thread exit.
 */
#include "standin/thread_state.h"

namespace tallowcask::standin {

ThreadState::ThreadState() = default;

ThreadState::~ThreadState() {
  release_request_memory(*this);
  release_resources(*this);
}

ThreadState& this_thread() {
  // Built on the thread's first call here.
  thread_local ThreadState state;
  return state;
}

}  // namespace tallowcask::standin
