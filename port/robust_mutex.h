// RobustMutex: a mutex that lives in memory shared between processes and survives the death of
// its holder. The next thread to lock a mutex whose holder died (of any process, at any
// instruction) is told so, repairs whatever the holder may have left half-done, and then goes
// on; the guard marks the mutex consistent again when it lets go.
//
// Thread rules: init once, by the process that formats the memory, before any other process can
// see it. Lock only through RobustGuard, one guard per scope, never held across anything that
// can block on another lock of the same kind (the shared store never nests them). POSIX only.
#pragma once

#include <cstdint>

namespace tallowcask::port {

// Room for the system's mutex; the size a build uses is part of a shared file's layout.
struct alignas(8) RobustMutex {
  unsigned char storage[64];
};

// Makes `mutex` a process-shared robust mutex, unlocked. 0, or -1.
int robust_mutex_init(RobustMutex* mutex);

// The system's size of the mutex, for layouts that must refuse another build's file.
uint32_t robust_mutex_size();

class RobustGuard {
 public:
  explicit RobustGuard(RobustMutex* mutex);
  ~RobustGuard();
  RobustGuard(const RobustGuard&) = delete;
  RobustGuard& operator=(const RobustGuard&) = delete;

  // The previous holder died holding it: what it guards may be half-changed and must be
  // repaired before this scope ends.
  bool holder_died() const { return holder_died_; }

 private:
  RobustMutex* mutex_;
  bool holder_died_ = false;
};

}  // namespace tallowcask::port
