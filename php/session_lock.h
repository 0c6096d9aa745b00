// The session lock a request holds: taken when the request reads its session, given back when it
// is done with it (close, which PHP calls on session_write_close(), session_abort(),
// session_destroy(), session_regenerate_id() and at the end of every request), so that two
// requests for one session never interleave their read and write and lose an update.
//
// Settings: "tallowcask.locking" (on by default) and "tallowcask.lock_wait", the longest wait in
// milliseconds (30000 by default; 0 does not wait at all).
//
// Thread rules: the held lock lives in the request thread's globals; call these only on the
// thread of the request they serve. Whichever way a request ends, release_session_lock() runs
// once more after every module's shutdown (the module's post-deactivate hook), so a lock never
// outlives its request.
#pragma once

#include "php_tallowcask.h"
#include "service/session_service.h"

namespace tallowcask::phpext {

// Takes the lock of `id` for this request, unless locking is off or the request holds it
// already; a lock held for another id is given back first, since a request holds one at a time.
// kDone when the request may go on and read; otherwise the session must not be read, and the
// cause has been reported as a warning, except kInvalidId, which the caller's read reports.
Outcome hold_session_lock(SessionId id);

// Gives back the lock this request holds, if any.
void release_session_lock();

// The "tallowcask.lock_wait" setting's update handler: a whole number of milliseconds, 0 or more.
ZEND_INI_MH(on_update_lock_wait);

}  // namespace tallowcask::phpext
