// The one SessionService of this PHP process, shared by every request thread, set up as PHP's
// session extension expects: ids held to PHP's own rules, an id that is not stored reads as an
// empty session, a write is stamped with the time it is made (as the files handler's mtime is,
// so that a request running longer than the lifetime does not write an expired session), a
// session older than the lifetime PHP passes is absent and reclaimed without gc, and the store is
// one that every process on the same save path maps (opened at the process's first session use,
// never at start-up), every change journaled beside the dump.
//
// Thread rules: started by module start-up before any request is served and stopped by module
// shutdown; in between any thread may use it (see service/session_service.h).
#pragma once

#include "service/session_service.h"

namespace tallowcask::phpext {

SessionService& process_service();

}  // namespace tallowcask::phpext
