// The session save handler "tallowcask": the record the module registers with the host's
// session extension, whose callbacks serve every session operation from the process's
// SessionService.
//
// Thread rules: the session extension calls the callbacks on each request's own thread, many
// requests at once; they share nothing but the service's store. The module-data pointer (a
// one-byte open marker in request memory) belongs to one request.
#pragma once

#include "php56/engine/engine.h"

namespace tallowcask::php56 {

// The record: name, open, close, read, write, destroy, gc, and the host's own id generator.
const SessionModule* save_handler();

}  // namespace tallowcask::php56
