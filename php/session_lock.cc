/*
 * Keeps at most one session lock per request, in the thread's held_lock slot. Taking a lock
 * reuses, replaces or fills that slot through the process service, and releasing empties it. The
 * setting handler refuses bad waits before they can reach the lock call.
 */
#include "session_lock.h"

#include <cerrno>
#include <cstdlib>

#include "process_service.h"

namespace tallowcask::phpext {

Outcome hold_session_lock(SessionId id) {
  SessionLock* held = TALLOWCASK_G(held_lock);
  if (held != nullptr) {
    // Read again for the id it holds (session_reset(), a second session_start() that PHP lets
    // through): the lock is already this request's.
    if (SessionService::holds(held, id))
      return Outcome::kDone;
    // Must come before the new wait: lock() is handed the same slot, and two requests each holding
    // the session the other wants would block each other until lock_wait ran out.
    release_session_lock();
  }
  if (!TALLOWCASK_G(locking))
    return Outcome::kDone;
  const zend_long wait_ms = TALLOWCASK_G(lock_wait);
  const Outcome outcome = process_service().lock(id, wait_ms, &TALLOWCASK_G(held_lock));
  if (outcome == Outcome::kLockTimedOut)
    php_error_docref(nullptr, E_WARNING,
                     "tallowcask: the wait for the session's lock ran out after " ZEND_LONG_FMT
                     " ms: another request held the session all that time. The session is not "
                     "started, so nothing is written over it; raise tallowcask.lock_wait, or let "
                     "long requests give the session up sooner with session_write_close()",
                     wait_ms);
  else if (outcome == Outcome::kUnavailable)
    php_error_docref(nullptr, E_WARNING,
                     "tallowcask: the session store could not be opened, or its lock file (the "
                     "server's log says why): the session is not started; fix the cause named "
                     "there, the next request tries again");
  else if (outcome == Outcome::kNoMemory)
    php_error_docref(nullptr, E_WARNING,
                     "tallowcask: out of memory taking the session's lock; the session is not "
                     "started");
  return outcome;
}

void release_session_lock() {
  SessionLock* held = TALLOWCASK_G(held_lock);
  // Emptied first, so a repeated release finds null and cannot give the same lock back twice.
  TALLOWCASK_G(held_lock) = nullptr;
  process_service().unlock(held);
}

ZEND_INI_MH(on_update_lock_wait) {
  const char* text = ZSTR_VAL(new_value);
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  // Empty text needs its own test, since end then equals text. "30K" stops at the K and is
  // refused, though OnUpdateLong would take the suffix. An overflowing number is consumed whole,
  // so only errno, cleared above, reveals it.
  if (ZSTR_LEN(new_value) == 0 || end != text + ZSTR_LEN(new_value) || errno != 0 || value < 0) {
    php_error_docref(nullptr, E_WARNING,
                     "tallowcask: tallowcask.lock_wait must be a whole number of milliseconds, 0 "
                     "or more (0: do not wait); \"%s\" is not, the setting stays as it was",
                     text);
    return FAILURE;
  }
  return OnUpdateLong(entry, new_value, mh_arg1, mh_arg2, mh_arg3, stage);
}

}  // namespace tallowcask::phpext
