// The module's one SessionService, shared by every request thread of the host process, set up
// for the PHP 5.6-style host: any id the host passes is a key, a read of an id that is not
// stored fails, and a write is stamped with its request's start.
//
// Thread rules: started by the module start-up hook before any request is served, then used by
// every callback from any thread (see service/session_service.h). Never torn down.
#pragma once

#include "service/session_service.h"

namespace tallowcask::php56 {

SessionService& process_service();

}  // namespace tallowcask::php56
