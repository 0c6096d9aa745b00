// Thread: a thread of the core's own (the dump's reader and loaders), started without throwing
// and joined by its owner; and how many threads this process can run at once.
//
// Thread rules: a Thread is started, joined and destroyed by one owning thread. A Thread that
// was started is joined before it is destroyed; destroying one that is still running ends the
// process, as std::thread does.
#pragma once

#include <thread>
#include <utility>

#if defined(__linux__)
#include <sched.h>
#endif

namespace tallowcask::port {

class Thread {
 public:
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Runs fn() on a new thread. False when the system would not start one (then fn never runs).
  template <typename Fn>
  bool start(Fn&& fn) {
    try {
      thread_ = std::thread(std::forward<Fn>(fn));
    } catch (...) {
      return false;
    }
    return true;
  }

  bool started() const { return thread_.joinable(); }

  // Waits for the thread's function to return; nothing when it was never started.
  void join() {
    if (thread_.joinable())
      thread_.join();
  }

 private:
  std::thread thread_;
};

// How many threads this process can run at once (at least 1): on Linux the processors it may
// run on (a server or container pinned to two of sixteen cores gets 2, so the loader does not
// start eight threads to share them), elsewhere the machine's.
inline int hardware_threads() {
#if defined(__linux__)
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0 && CPU_COUNT(&allowed) > 0)
    return CPU_COUNT(&allowed);
#endif
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : static_cast<int>(count);
}

}  // namespace tallowcask::port
