/*
 * Reports the session store's counters to PHP in two forms: an array for scripts calling
 * tallowcask_info(), and table rows for PHP's info page. Both paths make sure the service is
 * started, take one set of figures from it, then ask it separately for limits, paths and lock
 * counts, so the lock counts can be slightly newer than the store's. The function table at the end
 * is what makes tallowcask_info() callable.
 */
#include "figures.h"

#include <string>

#include "SAPI.h"
#include "ext/standard/info.h"
#include "process_model.h"
#include "process_service.h"

namespace tallowcask::phpext {
namespace {

// A null path becomes "" because add_assoc_string measures its argument with strlen, which must
// not get null.
const char* save_path_of(const SessionService& service) {
  return service.dump_path() == nullptr ? "" : service.dump_path();
}

// The file of the store a pool without a save_path shares, or "".
std::string pool_store_of(const SessionService& service) {
  // Returned by value since the name is built here: an unsaved store "/run/a" gives
  // "/run/a.store". Callers may use c_str() only within the same statement, while the temporary
  // lives.
  return service.unsaved_store() == nullptr ? "" : std::string(service.unsaved_store()) + ".store";
}

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_tallowcask_info, 0, 0, IS_ARRAY, 0)
ZEND_END_ARG_INFO()

}  // namespace

// The figures are of the store this request's sessions would use, so asking for them counts as
// the first session use (process_service.h).
void figures_array(zval* array) {
  ensure_started();
  SessionService& service = process_service();
  const ServiceFigures figures = service.figures();
  add_assoc_long(array, "sessions", figures.store.sessions);
  add_assoc_long(array, "bytes", figures.store.bytes);
  add_assoc_long(array, "max_memory", service.limits().max_memory);
  add_assoc_long(array, "max_session_size", service.limits().max_session_size);
  add_assoc_long(array, "expired", figures.store.expired);
  add_assoc_long(array, "evicted", figures.store.evicted);
  add_assoc_long(array, "loaded", figures.loaded);
  add_assoc_long(array, "last_save", figures.last_save);
  add_assoc_bool(array, "last_save_ok", figures.last_save_ok);
  add_assoc_string(array, "save_path", save_path_of(service));
  add_assoc_string(array, "pool_store", pool_store_of(service).c_str());
  zval shards;
  array_init_size(&shards, kShardCount);
  for (int32_t i = 0; i < kShardCount; ++i)
    add_next_index_long(&shards, figures.store.shard_sessions[i]);
  // The outer array takes over the reference to shards, so it must not be destroyed here. Element
  // i is the session count of shard i.
  add_assoc_zval(array, "shards", &shards);
  const LockFigures locks = service.locks().figures();
  add_assoc_long(array, "locks_held", static_cast<zend_long>(locks.held));
  add_assoc_long(array, "lock_waiting", static_cast<zend_long>(locks.waiting));
  add_assoc_long(array, "lock_waits", static_cast<zend_long>(locks.waited));
  add_assoc_long(array, "lock_timeouts", static_cast<zend_long>(locks.timed_out));
  char host[256];
  add_assoc_long(array, "processes", static_cast<zend_long>(figures.processes));
  // The text may lie in the stack buffer, which is fine because add_assoc_string copies it.
  add_assoc_string(array, "host", host_processes(sapi_module.name, host, sizeof host));
}

void print_figures() {
  ensure_started();
  SessionService& service = process_service();
  const ServiceFigures figures = service.figures();
  // The table function is variadic and reads C strings, as many as its first argument says, so a
  // number must be turned into text first.
  const auto row = [](const char* name, int64_t value) {
    php_info_print_table_row(2, name, std::to_string(value).c_str());
  };
  row("Sessions", figures.store.sessions);
  row("Bytes held", figures.store.bytes);
  row("Memory cap (bytes, 0: none)", service.limits().max_memory);
  row("Session size limit (bytes, 0: none)", service.limits().max_session_size);
  row("Expired since start", figures.store.expired);
  row("Evicted since start", figures.store.evicted);
  row("Loaded from the dump at start", figures.loaded);
  row("Last save (unix time, 0: never)", figures.last_save);
  php_info_print_table_row(2, "Last save succeeded", figures.last_save_ok ? "yes" : "no");
  php_info_print_table_row(2, "Dump file", save_path_of(service));
  php_info_print_table_row(2, "Store of the pool (no save_path, not saved)",
                           pool_store_of(service).c_str());
  std::string shards;
  // Counts of 3, 0 and 5 become "3 0 5", in shard order.
  for (int32_t i = 0; i < kShardCount; ++i)
    shards += (i == 0 ? "" : " ") + std::to_string(figures.store.shard_sessions[i]);
  php_info_print_table_row(2, "Sessions per shard", shards.c_str());
  const LockFigures locks = service.locks().figures();
  row("Session locks held now", static_cast<int64_t>(locks.held));
  row("Requests waiting for a session lock", static_cast<int64_t>(locks.waiting));
  row("Requests that waited for a session lock", static_cast<int64_t>(locks.waited));
  row("Lock waits that ran out", static_cast<int64_t>(locks.timed_out));
  char host[256];
  row("Processes sharing the store", static_cast<int64_t>(figures.processes));
  php_info_print_table_row(2, "Host", host_processes(sapi_module.name, host, sizeof host));
}

}  // namespace tallowcask::phpext

// tallowcask_info(): array
static PHP_FUNCTION(tallowcask_info) {
  // Given any argument, this throws and returns, before the service is started.
  ZEND_PARSE_PARAMETERS_NONE();
  // figures_array only adds keys, so the array must exist first.
  array_init(return_value);
  tallowcask::phpext::figures_array(return_value);
}

namespace tallowcask::phpext {

// The engine reads entries until the empty one from ZEND_FE_END, which must stay last.
const zend_function_entry figure_functions[] = {
    ZEND_FE(tallowcask_info, arginfo_tallowcask_info) ZEND_FE_END,
};

}  // namespace tallowcask::phpext
