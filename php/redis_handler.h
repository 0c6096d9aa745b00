// The save handler's calls when tallowcask.redis is set: sessions live in Redis, with the redis
// extension's keys, values and lock keys (redis/redis_sessions.h), so that servers behind one
// load balancer share them and a fleet can switch handler server by server.
//
// Every failure is reported once as a warning naming the server and the cause, and fails the
// call (a failed read makes session_start() return false) without writing anything; the next
// call connects afresh.
//
// Thread rules: each request thread keeps its own connection in its globals, made at its first
// session call (and made anew when the setting changed, as a php-fpm pool's own value does).
// Call these only on the thread of the request they serve.
#pragma once

#include <string>

#include "php_tallowcask.h"

namespace tallowcask::phpext {

// The thread's connection and the setting it was made for.
struct RedisClient;

// Checks the "tallowcask.redis" setting at module start-up: true when it is empty (sessions
// stay in this process's store) or names Redis rightly; else false with *error saying why.
bool check_redis_setting(const char* setting, std::string* error);

// Whether this request's sessions are served from Redis (tallowcask.redis is set).
bool redis_mode();

zend_result redis_read(zend_string* key, zend_string** val);
zend_result redis_write(zend_string* key, zend_string* val, zend_long maxlifetime);
zend_result redis_touch(zend_string* key, zend_string* val, zend_long maxlifetime);
zend_result redis_destroy(zend_string* key);
zend_result redis_validate(zend_string* key);

// Gives back the session's lock this request still holds (a close without a write, the end of a
// request however it ended).
void redis_release();

// Closes the thread's connection; its globals are going.
void redis_forget_thread(zend_tallowcask_globals* globals);

// The "tallowcask.redis_lock_lease" setting's update handler: milliseconds, 1 or more.
ZEND_INI_MH(on_update_lock_lease);

}  // namespace tallowcask::phpext
