/*
 * Holds a session's lock across processes as an exclusive lock on one byte of a shared file.
 * lock() gets the file from handle(), which opens it on demand, then retries a non-blocking
 * attempt with growing sleeps until the deadline. unlock() recomputes the same byte from the same
 * hash. The handle and the id of the process that opened it are kept as a pair, which is how a
 * forked child recognises a handle it inherited.
 */
#include "service/process_locks.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "port/clock.h"
#include "port/file.h"
#include "port/fork.h"
#include "port/message.h"
#include "port/random.h"

namespace tallowcask {
namespace {

constexpr int64_t kFirstPauseUs = 50;
constexpr int64_t kLongestPauseUs = 2000;

}  // namespace

ProcessLocks::~ProcessLocks() {
  port::LockFile file{handle_.exchange(-1)};
  // In a child of fork that has not opened the file itself, the ids differ and the inherited
  // handle stays open.
  if (opened_by_.load(std::memory_order_relaxed) == port::process_id())
    port::close_lock_file(&file);
}

intptr_t ProcessLocks::handle() {
  const int64_t pid = port::process_id();
  intptr_t current = handle_.load(std::memory_order_acquire);
  if (current != -1 && opened_by_.load(std::memory_order_acquire) == pid)
    return current;
  port::LockFile file;
  if (port::open_lock_file(path_.c_str(), &file, true) != 0) {
    // Saved at once, since the calls below may overwrite errno.
    const int error = errno;
    // Only the first failure is printed, but the failure isn't remembered as a result: each later
    // call tries the open again.
    if (!reported_.exchange(true, std::memory_order_relaxed)) {
      int64_t owner = -1;
      const port::OpenRefusal refusal = port::inspect_kept(path_.c_str(), &owner);
      char why[768];
      if (refusal != port::OpenRefusal::kNone && refusal != port::OpenRefusal::kMissing &&
          refusal != port::OpenRefusal::kSystemError)
        port::print_message(
            "tallowcask: cannot lock sessions across processes: %s; until then session_start() "
            "fails",
            port::describe_refusal(path_.c_str(), refusal, owner, why, sizeof why));
      else
        port::print_message(
            "tallowcask: could not open the lock file %s (%s): sessions cannot be locked across "
            "processes, so session_start() fails; let the server's user own the file and its "
            "folder",
            path_.c_str(), std::strerror(error));
    }
    return -1;
  }
  // A child of fork drops its parent's description without closing it: closing would not give
  // back the parent's bytes, but unlocking through it would.
  if (handle_.compare_exchange_strong(current, file.handle, std::memory_order_acq_rel)) {
    opened_by_.store(pid, std::memory_order_release);
    return file.handle;
  }
  port::close_lock_file(&file);  // another thread opened it first
  return handle_.load(std::memory_order_acquire);
}

int ProcessLocks::lock(uint64_t hash, int64_t deadline_us) {
  const intptr_t h = handle();
  if (h == -1)
    return -1;
  const port::LockFile file{h};
  // Only the low 40 bits count: hashes 5 and 2^40 + 5 both give byte 2^40 + 5.
  const int64_t byte = byte_of(hash);
  int64_t pause = kFirstPauseUs;
  for (;;) {
    // Tried before the deadline is looked at, so a deadline already past still gets one attempt.
    const int rc = port::lock_slot(file, byte, port::LockMode::kExclusive, false);
    if (rc != 1)
      return rc;
    const int64_t now = port::steady_us();
    if (now >= deadline_us)
      return 1;
    // Jitter keeps waiters of several processes from trying in step.
    const int64_t jittered = pause / 2 + static_cast<int64_t>(port::random_u64() % (pause + 1));
    // Jitter spans half to one and a half times the pause, 25 to 75 µs for the first; the cut to
    // the time left keeps the sleep from passing the deadline.
    const int64_t sleep = jittered < deadline_us - now ? jittered : deadline_us - now;
    std::this_thread::sleep_for(std::chrono::microseconds(sleep));
    pause = pause * 2 < kLongestPauseUs ? pause * 2 : kLongestPauseUs;
  }
}

void ProcessLocks::unlock(uint64_t hash) {
  // Read directly, as handle() could open the file anew just to release a byte this process never
  // took.
  const intptr_t h = handle_.load(std::memory_order_acquire);
  if (h == -1 || opened_by_.load(std::memory_order_acquire) != port::process_id())
    return;
  port::unlock_slot(port::LockFile{h}, byte_of(hash));
}

}  // namespace tallowcask
