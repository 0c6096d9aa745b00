// The module: its entry, the "tallowcask.save_path" setting, and the start-up and shutdown hooks
// that create the store, load and save the dump, and register the save handler.
#include "php_tallowcask.h"

#include <cstring>

#include "SAPI.h"
#include "dump/session_dump.h"
#include "ext/standard/info.h"
#include "process_model.h"
#include "process_store.h"
#include "save_handler.h"
#include "stop_signal.h"

ZEND_DECLARE_MODULE_GLOBALS(tallowcask)

namespace {

using tallowcask::phpext::process_store;

PHP_INI_BEGIN()
STD_PHP_INI_ENTRY("tallowcask.save_path", "", PHP_INI_ALL, OnUpdateString, save_path,
                  zend_tallowcask_globals, tallowcask_globals)
PHP_INI_END()

bool has_path(const char* path) {
  return path != nullptr && path[0] != '\0';
}

bool handler_configured() {
  const char* handler = zend_ini_string(const_cast<char*>("session.save_handler"),
                                        sizeof("session.save_handler") - 1, 0);
  return handler != nullptr && std::strcmp(handler, "tallowcask") == 0;
}

}  // namespace

// Runs for every thread's globals block, on that thread, so it also binds the thread's cache.
static PHP_GINIT_FUNCTION(tallowcask) {
#if defined(ZTS) && defined(COMPILE_DL_TALLOWCASK)
  ZEND_TSRMLS_CACHE_UPDATE();
#endif
  tallowcask_globals->save_path = nullptr;
}

// A start-up that finds the store already there (a module restart within one process) keeps its
// sessions and does not load the dump again: the store is newer than the file.
static PHP_MINIT_FUNCTION(tallowcask) {
#if defined(ZTS) && defined(COMPILE_DL_TALLOWCASK)
  ZEND_TSRMLS_CACHE_UPDATE();
#endif
  REGISTER_INI_ENTRIES();
  const bool fresh = tallowcask::phpext::ensure_process_store();
  if (fresh && has_path(TALLOWCASK_G(save_path)))
    tallowcask::load_dump(process_store(), TALLOWCASK_G(save_path));
  php_session_register_module(tallowcask::phpext::save_handler());
  if (handler_configured())
    tallowcask::phpext::report_several_processes(sapi_module.name);
  tallowcask::phpext::route_sigterm_to_sigint(sapi_module.name);
  return SUCCESS;
}

static PHP_MSHUTDOWN_FUNCTION(tallowcask) {
  if (has_path(TALLOWCASK_G(save_path)))
    tallowcask::save_dump(process_store(), TALLOWCASK_G(save_path));
  UNREGISTER_INI_ENTRIES();
  return SUCCESS;
}

static PHP_MINFO_FUNCTION(tallowcask) {
  php_info_print_table_start();
  php_info_print_table_row(2, "tallowcask session save handler", "enabled");
  php_info_print_table_row(2, "Version", PHP_TALLOWCASK_VERSION);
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
    nullptr,
    PHP_MINIT(tallowcask),
    PHP_MSHUTDOWN(tallowcask),
    nullptr,
    nullptr,
    PHP_MINFO(tallowcask),
    PHP_TALLOWCASK_VERSION,
    PHP_MODULE_GLOBALS(tallowcask),
    PHP_GINIT(tallowcask),
    nullptr,
    nullptr,
    STANDARD_MODULE_PROPERTIES_EX,
};

#ifdef COMPILE_DL_TALLOWCASK
#ifdef ZTS
ZEND_TSRMLS_CACHE_DEFINE()
#endif
ZEND_GET_MODULE(tallowcask)
#endif
