// The one session store of this PHP process, shared by every request thread.
//
// Thread rules: ensure_process_store runs during module start-up, before any request is served.
// process_store may then be called from any thread; the store does its own locking.
#pragma once

#include "store/session_store.h"

namespace tallowcask::phpext {

// Creates the store unless an earlier start-up in this process already did (the extension stays
// loaded across a module restart). Returns true when the store was created by this call.
bool ensure_process_store();

SessionStore* process_store();

}  // namespace tallowcask::phpext
