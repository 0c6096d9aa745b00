// The save handler "tallowcask": the nine slots of PHP's session module, each turned into one
// operation on the process store, or on Redis when tallowcask.redis is set (php/redis_handler.h).
//
// Thread rules: PHP calls the slots on the thread of the request they serve. Requests share
// nothing but the store, which does its own locking; the open marker is a constant.
#pragma once

#include "php_tallowcask.h"

// php_session.h declares PHP's C functions without linkage guards of its own.
extern "C" {
#include "ext/session/php_session.h"
}

namespace tallowcask::phpext {

// The record to register with php_session_register_module.
const ps_module* save_handler();

}  // namespace tallowcask::phpext
