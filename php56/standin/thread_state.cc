#include "php56/standin/thread_state.h"

#include "php56/standin/thread_exit.h"

namespace tallowcask::standin {
namespace {

void delete_state(void* state) {
  delete static_cast<ThreadState*>(state);
}

}  // namespace

ThreadState::ThreadState() = default;

ThreadState::~ThreadState() {
  release_request_memory(*this);
  release_resources(*this);
}

ThreadState& this_thread() {
  thread_local ThreadState* state = nullptr;
  if (state == nullptr) {
    state = new ThreadState;
    delete_at_thread_exit(state, &delete_state);
  }
  return *state;
}

}  // namespace tallowcask::standin
