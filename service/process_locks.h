// ProcessLocks: makes a session's lock hold across every process serving from the same files.
// Each session has a byte of the lock file beside the dump (PATH.lock), picked by the hash of
// its id; the process whose request holds the session holds that byte exclusively. The system
// lets go of a byte when its holder's process dies (a killed php-fpm worker, a segfault), so a
// session is never locked by a process that is gone.
//
// Within a process, requests for one session take turns in SessionLockTable first (in arrival
// order); only the one whose turn it is asks for the byte, so the byte is held by at most one
// request of a process. Waiting for a byte held by another process sleeps between tries, from
// 50 µs doubling to 2 ms with jitter, for at most the time asked for.
//
// Thread rules: any thread, at any time. After fork() the child opens the lock file again at its
// first call: the description it inherited (and the locks on it) is its parent's.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "port/log_file.h"

namespace tallowcask {

class ProcessLocks {
 public:
  ProcessLocks() = default;
  ~ProcessLocks();
  ProcessLocks(const ProcessLocks&) = delete;
  ProcessLocks& operator=(const ProcessLocks&) = delete;

  // Locks are taken in the file at `lock_path` (created owner-only when absent). Call once,
  // before the first lock.
  void set_path(const std::string& lock_path) { path_ = lock_path; }
  bool enabled() const { return !path_.empty(); }

  // Takes the byte of the session whose id hashes to `hash`, waiting until `deadline_us` (the
  // steady clock of port/clock.h). 0 when held, 1 when another process held it all that time,
  // -1 when the lock file could not be used (said once, with the file and the reason).
  int lock(uint64_t hash, int64_t deadline_us);
  void unlock(uint64_t hash);

  // The byte of a session's hash: past the bytes the journal uses, a range wide enough that
  // two sessions share one only by a chance of one in 2^40.
  static int64_t byte_of(uint64_t hash) {
    return kFirstByte + static_cast<int64_t>(hash & (kByteRange - 1));
  }
  static constexpr int64_t kFirstByte = int64_t{1} << 40;
  static constexpr int64_t kByteRange = int64_t{1} << 40;

 private:
  // The lock file as this process has it open, opening it at the first call (and again in a
  // child of fork); -1 when it cannot be.
  intptr_t handle();

  std::string path_;
  std::atomic<intptr_t> handle_{-1};
  std::atomic<int64_t> opened_by_{0};  // the process that opened handle_
  std::atomic<bool> reported_{false};
};

}  // namespace tallowcask
