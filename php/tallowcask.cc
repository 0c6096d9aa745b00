// The module: its entry, its settings, and the start-up and shutdown hooks that register the
// save handler and route the extension's messages; the store itself is started at the
// process's first session use (process_service.h).
#include "php_tallowcask.h"

#include <cstring>
#include <string>

#include "SAPI.h"
#include "ext/standard/info.h"
#include "figures.h"
#include "host_log.h"
#include "process_service.h"
#include "redis_handler.h"
#include "save_handler.h"
#include "session_lock.h"
#include "stop_signal.h"

ZEND_DECLARE_MODULE_GLOBALS(tallowcask)

namespace {

using tallowcask::phpext::process_service;

// Only the three values the journal knows, and what PHP's ini parser makes of no/off/false ("")
// and 0 ("0"), which mean "no"; anything else is refused with a warning, and the setting keeps
// the value it had.
ZEND_INI_MH(OnUpdateFsync) {
  tallowcask::FsyncPolicy policy;
  if (!tallowcask::parse_fsync_policy(ZSTR_VAL(new_value), &policy)) {
    php_error_docref(nullptr, E_WARNING,
                     "tallowcask: tallowcask.fsync must be \"everysec\", \"always\" or \"no\" "
                     "(or an unquoted off, false or 0), not \"%s\"",
                     ZSTR_VAL(new_value));
    return FAILURE;
  }
  return OnUpdateString(entry, new_value, mh_arg1, mh_arg2, mh_arg3, stage);
}

// A byte count with PHP's K/M/G suffixes; a negative one is refused with a warning.
ZEND_INI_MH(OnUpdateByteCount) {
  zend_string* error = nullptr;
  const zend_long bytes = zend_ini_parse_quantity(new_value, &error);
  if (error != nullptr) {
    php_error_docref(nullptr, E_WARNING, "tallowcask: invalid %s: %s", ZSTR_VAL(entry->name),
                     ZSTR_VAL(error));
    zend_string_release(error);
    return FAILURE;
  }
  if (bytes < 0) {
    php_error_docref(nullptr, E_WARNING,
                     "tallowcask: %s must be a number of bytes, 0 or more (0: none), not %s",
                     ZSTR_VAL(entry->name), ZSTR_VAL(new_value));
    return FAILURE;
  }
  return OnUpdateLong(entry, new_value, mh_arg1, mh_arg2, mh_arg3, stage);
}

// The store's settings are read once, at the process's first session use: system settings
// (php.ini, -d, a php-fpm pool's php_admin_value, an Apache virtual host's), so that ini_set()
// in a script fails instead of changing nothing. The locking ones are read per request.
PHP_INI_BEGIN()
STD_PHP_INI_ENTRY("tallowcask.save_path", "", PHP_INI_SYSTEM, OnUpdateString, save_path,
                  zend_tallowcask_globals, tallowcask_globals)
STD_PHP_INI_BOOLEAN("tallowcask.locking", "1", PHP_INI_ALL, OnUpdateBool, locking,
                    zend_tallowcask_globals, tallowcask_globals)
STD_PHP_INI_ENTRY("tallowcask.lock_wait", "30000", PHP_INI_ALL,
                  tallowcask::phpext::on_update_lock_wait, lock_wait, zend_tallowcask_globals,
                  tallowcask_globals)
STD_PHP_INI_ENTRY("tallowcask.fsync", "everysec", PHP_INI_SYSTEM, OnUpdateFsync, fsync,
                  zend_tallowcask_globals, tallowcask_globals)
STD_PHP_INI_ENTRY("tallowcask.max_memory", "0", PHP_INI_SYSTEM, OnUpdateByteCount, max_memory,
                  zend_tallowcask_globals, tallowcask_globals)
STD_PHP_INI_ENTRY("tallowcask.max_session_size", "0", PHP_INI_SYSTEM, OnUpdateByteCount,
                  max_session_size, zend_tallowcask_globals, tallowcask_globals)
STD_PHP_INI_ENTRY("tallowcask.redis", "", PHP_INI_SYSTEM, OnUpdateString, redis,
                  zend_tallowcask_globals, tallowcask_globals)
STD_PHP_INI_ENTRY("tallowcask.redis_lock_lease", "10000", PHP_INI_ALL,
                  tallowcask::phpext::on_update_lock_lease, redis_lock_lease,
                  zend_tallowcask_globals, tallowcask_globals)
STD_PHP_INI_ENTRY("tallowcask.redis_cache", "0", PHP_INI_SYSTEM, OnUpdateByteCount, redis_cache,
                  zend_tallowcask_globals, tallowcask_globals)
PHP_INI_END()

}  // namespace

// Runs for every thread's globals block, on that thread, so it also binds the thread's cache.
static PHP_GINIT_FUNCTION(tallowcask) {
#if defined(ZTS) && defined(COMPILE_DL_TALLOWCASK)
  ZEND_TSRMLS_CACHE_UPDATE();
#endif
  tallowcask_globals->save_path = nullptr;
  tallowcask_globals->fsync = nullptr;
  tallowcask_globals->locking = true;
  tallowcask_globals->lock_wait = 30000;
  tallowcask_globals->held_lock = nullptr;
  tallowcask_globals->fetch_hold.record = nullptr;
  tallowcask_globals->max_memory = 0;
  tallowcask_globals->max_session_size = 0;
  tallowcask_globals->redis = nullptr;
  tallowcask_globals->redis_lock_lease = 10000;
  tallowcask_globals->redis_cache = 0;
  tallowcask_globals->redis_client = nullptr;
}

// A thread that ends still holding a session lock or a record (its last request cannot have
// reached the post-deactivate hook below) gives them back, so its session is not locked for
// ever and the record is freed once its session goes.
static PHP_GSHUTDOWN_FUNCTION(tallowcask) {
  tallowcask::phpext::process_service().unlock(tallowcask_globals->held_lock);
  tallowcask_globals->held_lock = nullptr;
  tallowcask::drop_fetch_hold(&tallowcask_globals->fetch_hold);
  tallowcask::phpext::redis_forget_thread(tallowcask_globals);
}

// Runs after every module's request shutdown, the session extension's included, however the
// request ended (exit, a fatal error, an uncaught exception, a timeout, a client gone away): a
// session lock the request still holds is given back here, and so is the record a read was
// copying when memory_limit stopped the request. The session extension closes the session
// before this, so normally there is nothing left.
static ZEND_MODULE_POST_ZEND_DEACTIVATE_D(tallowcask) {
  tallowcask::phpext::release_session_lock();
  tallowcask::phpext::redis_release();
  tallowcask::drop_fetch_hold(&TALLOWCASK_G(fetch_hold));
  tallowcask::phpext::forget_request_service();
  tallowcask::phpext::leave_request();
  return SUCCESS;
}

// From here to the end of the request, the extension's messages on this thread may go to the
// log PHP was given (host_log.h).
static PHP_RINIT_FUNCTION(tallowcask) {
#if defined(ZTS) && defined(COMPILE_DL_TALLOWCASK)
  ZEND_TSRMLS_CACHE_UPDATE();
#endif
  tallowcask::phpext::enter_request();
  return SUCCESS;
}

// A failed start-up says so and fails the module, so that PHP reports it instead of serving
// sessions from a handler that is not there or not what the operator configured.
static zend_result fail_startup(const char* what) {
  php_error_docref(nullptr, E_CORE_WARNING,
                   "tallowcask: start-up failed: %s; the save handler \"tallowcask\" is not "
                   "available",
                   what);
  return FAILURE;
}

// Start-up only registers the settings and the handler: the store is started at the process's
// first session use, with the settings of that request's pool or virtual host, so that a
// process that never serves a session (a CLI job, Apache's parent, php-fpm's master) never
// starts, loads or writes one. A module started again in one process keeps its sessions.
static PHP_MINIT_FUNCTION(tallowcask) {
#if defined(ZTS) && defined(COMPILE_DL_TALLOWCASK)
  ZEND_TSRMLS_CACHE_UPDATE();
#endif
  if (REGISTER_INI_ENTRIES() != SUCCESS)
    return fail_startup("PHP refused the extension's settings");
  std::string redis_error;
  if (!tallowcask::phpext::check_redis_setting(TALLOWCASK_G(redis), &redis_error))
    return fail_startup(redis_error.c_str());
  if (php_session_register_module(tallowcask::phpext::save_handler()) != SUCCESS)
    return fail_startup("the session extension refused the save handler");
  tallowcask::phpext::route_messages_to_host_log(sapi_module.name);
  tallowcask::phpext::route_sigterm_to_sigint(sapi_module.name);
  return SUCCESS;
}

// Writes and syncs what the journals still hold and returns: no dump is written at shutdown.
static PHP_MSHUTDOWN_FUNCTION(tallowcask) {
  tallowcask::phpext::stop_process_services();
  tallowcask::phpext::stop_routing_messages();
  UNREGISTER_INI_ENTRIES();
  return SUCCESS;
}

static PHP_MINFO_FUNCTION(tallowcask) {
  php_info_print_table_start();
  php_info_print_table_row(2, "tallowcask session save handler", "enabled");
  php_info_print_table_row(2, "Version", PHP_TALLOWCASK_VERSION);
  tallowcask::phpext::print_figures();
  php_info_print_table_end();
  DISPLAY_INI_ENTRIES();
}

static const zend_module_dep tallowcask_deps[] = {
    ZEND_MOD_REQUIRED("session") ZEND_MOD_END,
};

zend_module_entry tallowcask_module_entry = {
    STANDARD_MODULE_HEADER_EX,
    nullptr,
    tallowcask_deps,
    "tallowcask",
    tallowcask::phpext::figure_functions,
    PHP_MINIT(tallowcask),
    PHP_MSHUTDOWN(tallowcask),
    PHP_RINIT(tallowcask),
    nullptr,
    PHP_MINFO(tallowcask),
    PHP_TALLOWCASK_VERSION,
    PHP_MODULE_GLOBALS(tallowcask),
    PHP_GINIT(tallowcask),
    PHP_GSHUTDOWN(tallowcask),
    ZEND_MODULE_POST_ZEND_DEACTIVATE_N(tallowcask),
    STANDARD_MODULE_PROPERTIES_EX,
};

#ifdef COMPILE_DL_TALLOWCASK
#ifdef ZTS
ZEND_TSRMLS_CACHE_DEFINE()
#endif
ZEND_GET_MODULE(tallowcask)
#endif
