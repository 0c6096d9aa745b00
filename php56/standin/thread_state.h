// ThreadState: what the stand-in engine keeps for each host thread: its resource array, the
// request memory of its current request, and that request's start time.
//
// Thread rules: a ThreadState belongs to its thread and is touched by no other. It is created on
// the thread's first call into the engine and torn down when the thread exits.
#pragma once

#include <cstddef>
#include <vector>

#include "php56/engine/engine.h"

namespace tallowcask::standin {

struct RequestBlock;

struct ThreadState {
  ThreadState();
  ~ThreadState();
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;

  ThreadContext context() { return &array; }

  void** array = nullptr;        // blocks.data(): what the thread context leads to
  std::vector<void*> blocks;     // block of resource id at index id - 1
  RequestBlock* live = nullptr;  // the request's blocks, most recent first
  long live_count = 0;
  double request_time = 0;
};

ThreadState& this_thread();

// Constructs the blocks of every resource id this thread does not have yet, then, if there were
// any, applies the registered settings to the thread.
void bring_up_to_date(ThreadState& state);

// Destroys the thread's resource blocks (thread_resources.cc).
void release_resources(ThreadState& state);

// Frees every live request block, counting each as leaked; returns the count
// (leak_checked_memory.cc).
long release_request_memory(ThreadState& state);

// Runs every registered setting's updater for the thread of `context` (settings.cc).
void apply_settings(ThreadContext context);

}  // namespace tallowcask::standin
