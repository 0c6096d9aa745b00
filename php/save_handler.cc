#include "save_handler.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "SAPI.h"
#include "process_store.h"
#include "request_memory.h"
#include "store/expire.h"

namespace tallowcask::phpext {
namespace {

// PHP skips write and close unless open leaves the module data non-null. Nothing per request
// needs keeping, so it points at this constant.
char open_marker = 1;

// The store keys a session by its id up to the first NUL, so an empty id, or one holding a NUL
// byte (a cookie can carry "%00"), would alias another session: such ids are never stored.
bool storable_id(const zend_string* key) {
  return ZSTR_LEN(key) != 0 && std::memchr(ZSTR_VAL(key), '\0', ZSTR_LEN(key)) == nullptr;
}

// Stored lengths are signed 32-bit.
bool storable_data(const zend_string* val) {
  if (ZSTR_LEN(val) <= static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    return true;
  php_error_docref(nullptr, E_WARNING, "Session data of %zu bytes is too large to store",
                   ZSTR_LEN(val));
  return false;
}

// A session is stamped with the start of the request that wrote it, not the time of the write.
int64_t request_stamp() {
  return static_cast<int64_t>(sapi_get_request_time());
}

int32_t lifetime_of(zend_long maxlifetime) {
  constexpr zend_long kMax = std::numeric_limits<int32_t>::max();
  constexpr zend_long kMin = std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(maxlifetime > kMax ? kMax : maxlifetime < kMin ? kMin : maxlifetime);
}

zend_result open_slot(void** mod_data, const char* /*save_path*/, const char* /*name*/) {
  *mod_data = &open_marker;
  return SUCCESS;
}

zend_result close_slot(void** mod_data) {
  *mod_data = nullptr;
  return SUCCESS;
}

// An id that is not stored reads as an empty session: PHP treats a failed read as an error.
zend_result read_slot(void** /*mod_data*/, zend_string* key, zend_string** val,
                      zend_long /*maxlifetime*/) {
  if (!storable_id(key)) {
    php_error_docref(nullptr, E_WARNING, "Session ID is empty or contains a NUL byte");
    return FAILURE;
  }
  char* bytes = nullptr;
  int32_t length = 0;
  if (fetch(process_store(), ZSTR_VAL(key), string_allocator(), &bytes, &length) == 0)
    *val = adopt_string(bytes, length);
  else
    *val = ZSTR_EMPTY_ALLOC();
  return SUCCESS;
}

zend_result write_slot(void** /*mod_data*/, zend_string* key, zend_string* val,
                       zend_long /*maxlifetime*/) {
  if (!storable_id(key) || !storable_data(val))
    return FAILURE;
  const int rc = put(process_store(), ZSTR_VAL(key), ZSTR_VAL(val),
                     static_cast<int32_t>(ZSTR_LEN(val)), request_stamp());
  return rc == 0 ? SUCCESS : FAILURE;
}

zend_result destroy_slot(void** /*mod_data*/, zend_string* key) {
  if (storable_id(key))
    erase(process_store(), ZSTR_VAL(key));
  return SUCCESS;
}

// PHP 8.2 ignores the return value; session_gc() reports *nrdels.
zend_long gc_slot(void** /*mod_data*/, zend_long maxlifetime, zend_long* nrdels) {
  const int64_t removed = expire(process_store(), lifetime_of(maxlifetime), plain_allocator());
  *nrdels = static_cast<zend_long>(removed);
  return *nrdels;
}

// Strict mode accepts only ids this store holds, so a client cannot choose its own.
zend_result validate_sid_slot(void** /*mod_data*/, zend_string* key) {
  return storable_id(key) && contains(process_store(), ZSTR_VAL(key)) ? SUCCESS : FAILURE;
}

// Called by lazy_write when the data is unchanged: only the stamp is refreshed, unless another
// request replaced the bytes meanwhile, in which case these bytes are stored as by write.
zend_result update_timestamp_slot(void** /*mod_data*/, zend_string* key, zend_string* val,
                                  zend_long /*maxlifetime*/) {
  if (!storable_id(key) || !storable_data(val))
    return FAILURE;
  const int rc = touch(process_store(), ZSTR_VAL(key), ZSTR_VAL(val),
                       static_cast<int32_t>(ZSTR_LEN(val)), request_stamp());
  return rc == 0 ? SUCCESS : FAILURE;
}

// New ids come from PHP's own generator.
const ps_module the_handler = {
    "tallowcask",      open_slot,
    close_slot,        read_slot,
    write_slot,        destroy_slot,
    gc_slot,           php_session_create_id,
    validate_sid_slot, update_timestamp_slot,
};

}  // namespace

const ps_module* save_handler() {
  return &the_handler;
}

}  // namespace tallowcask::phpext
