// The tallowcask extension as PHP sees it: the module entry and the per-thread globals that hold
// its settings (all but the locking ones are system settings, read once at module start-up),
// the session lock the thread's request holds and the record its read may have left held.
//
// Thread rules: in a thread-safe PHP each request thread has its own globals block, filled from
// the configuration by PHP's setting machinery; read it only through TALLOWCASK_G on the
// thread it belongs to.
#pragma once

#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php.h"

#define PHP_TALLOWCASK_VERSION "0.1.0"

extern zend_module_entry tallowcask_module_entry;
#define phpext_tallowcask_ptr &tallowcask_module_entry

#include "store/fetch_hold.h"

namespace tallowcask {
struct SessionLock;
namespace phpext {
struct RedisClient;
}
}  // namespace tallowcask

ZEND_BEGIN_MODULE_GLOBALS(tallowcask)
char* save_path;       // the dump file's path; owned by the setting machinery, may be null or empty
char* fsync;           // "everysec", "always" or "no": when the journal is synced
bool locking;          // "tallowcask.locking": requests hold their session's lock
zend_long lock_wait;   // "tallowcask.lock_wait": the longest wait for it, in milliseconds
zend_long max_memory;  // "tallowcask.max_memory": bytes, 0 for no cap
zend_long max_session_size;  // "tallowcask.max_session_size": bytes, 0 for no limit
char* redis;                 // "tallowcask.redis": sessions live in Redis there; empty: not
zend_long redis_lock_lease;  // "tallowcask.redis_lock_lease": a lock's lease in Redis, in ms
zend_long redis_cache;       // "tallowcask.redis_cache": bytes of the near cache, 0 for none
// The thread's connection to Redis (php/redis_handler.h), made at its first session call.
tallowcask::phpext::RedisClient* redis_client;
// The session lock the thread's current request holds, or null (php/session_lock.h).
tallowcask::SessionLock* held_lock;
// The record a read is copying into request memory, left held when that allocation jumped out
// at memory_limit; dropped when the request ends.
tallowcask::FetchHold fetch_hold;
ZEND_END_MODULE_GLOBALS(tallowcask)

ZEND_EXTERN_MODULE_GLOBALS(tallowcask)
#define TALLOWCASK_G(v) ZEND_MODULE_GLOBALS_ACCESSOR(tallowcask, v)

#if defined(ZTS) && defined(COMPILE_DL_TALLOWCASK)
ZEND_TSRMLS_CACHE_EXTERN()
#endif
