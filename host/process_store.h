// The module's one SessionStore, shared by every request thread of the host process.
//
// Thread rules: created by the module start-up hook before any request is served, then used by
// every callback from any thread through the store's own locking. Never torn down.
#pragma once

#include "store/session_store.h"

namespace tallowcask::host {

SessionStore* process_store();

}  // namespace tallowcask::host
