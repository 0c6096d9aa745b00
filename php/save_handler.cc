#include "save_handler.h"

#include "SAPI.h"
#include "process_service.h"
#include "redis_handler.h"
#include "session_lock.h"
#include "store/first_character.h"
#include "zend_allocators.h"

// php_random.h declares PHP's C functions without linkage guards of its own.
extern "C" {
#include "ext/random/php_random.h"
}

namespace tallowcask::phpext {
namespace {

// PHP skips write and close unless open leaves the module data non-null. Nothing per request
// needs keeping, so it points at this constant.
char open_marker = 1;

SessionId id_of(const zend_string* key) {
  return {ZSTR_VAL(key), ZSTR_LEN(key)};
}

// The warning PHP's files handler gives for such an id, under this handler's name.
void warn_invalid_id() {
  php_error_docref(nullptr, E_WARNING,
                   "tallowcask: Session ID is too long or contains illegal characters. Only the "
                   "A-Z, a-z, 0-9, \"-\", and \",\" characters are allowed, at most %zu of them",
                   kPhpIdMaxLength);
}

// The warnings of the outcomes every session call may have; the server's log holds the cause.
void warn_unavailable() {
  php_error_docref(nullptr, E_WARNING,
                   "tallowcask: the session store could not be opened (the server's log says "
                   "why): nothing was read or saved; fix the cause named there, the next request "
                   "tries again");
}

void warn_not_durable(const char* what) {
  php_error_docref(nullptr, E_WARNING,
                   "tallowcask: the %s is in the shared store, but the journal did not take it "
                   "(the server's log says why): it would not survive a crash of the machine",
                   what);
}

// What a write or timestamp update did, as PHP's session extension takes it.
zend_result stored(Outcome outcome, const zend_string* val) {
  const ServiceLimits& limits = process_service().limits();
  switch (outcome) {
    case Outcome::kDone:
      return SUCCESS;
    case Outcome::kInvalidId:
      warn_invalid_id();
      break;
    case Outcome::kTooLarge:
      php_error_docref(nullptr, E_WARNING,
                       "tallowcask: session data of %zu bytes is too large to store (the most a "
                       "session holds is 2147483647 bytes)",
                       ZSTR_LEN(val));
      break;
    case Outcome::kOverSessionLimit:
      php_error_docref(nullptr, E_WARNING,
                       "tallowcask: session data of %zu bytes is over tallowcask.max_session_size "
                       "(%lld bytes): not saved, the session keeps its earlier data; store less "
                       "in the session or raise the setting",
                       ZSTR_LEN(val), static_cast<long long>(limits.max_session_size));
      break;
    case Outcome::kStoreFull:
      php_error_docref(nullptr, E_WARNING,
                       "tallowcask: session data of %zu bytes does not fit under "
                       "tallowcask.max_memory (%lld bytes), even after removing expired and "
                       "evicting the oldest sessions: not saved, the session keeps its earlier "
                       "data; raise tallowcask.max_memory",
                       ZSTR_LEN(val), static_cast<long long>(limits.max_memory));
      break;
    case Outcome::kNotDurable:
      warn_not_durable("session");
      break;
    case Outcome::kUnavailable:
      warn_unavailable();
      break;
    case Outcome::kNotStored:
    case Outcome::kRefused:
    case Outcome::kLockTimedOut:
    case Outcome::kNoMemory:
      break;
  }
  return FAILURE;
}

// The first session use of the process starts the store, with the settings of this request's
// pool or virtual host (process_service.h).
zend_result open_slot(void** mod_data, const char* /*save_path*/, const char* /*name*/) {
  if (!ensure_started())
    return FAILURE;
  *mod_data = &open_marker;
  return SUCCESS;
}

// PHP closes the session whenever a request is done with it: the session's lock goes with it.
zend_result close_slot(void** mod_data) {
  release_session_lock();
  if (redis_mode())
    redis_release();
  *mod_data = nullptr;
  return SUCCESS;
}

// An id that is not stored reads as an empty session: PHP treats a failed read as an error.
// So does one older than the lifetime, and the read takes the request's step of reclaiming
// expired sessions. With locking on, the read waits for the session's lock and the request keeps
// it until close; a read that cannot get it fails, so the request never goes on with an empty
// session it could write back over the real one.
zend_result read_slot(void** /*mod_data*/, zend_string* key, zend_string** val,
                      zend_long maxlifetime) {
  if (redis_mode())
    return redis_read(key, val);
  const Outcome locked = hold_session_lock(id_of(key));
  if (locked != Outcome::kDone && locked != Outcome::kInvalidId)
    return FAILURE;
  char* bytes = nullptr;
  int32_t length = 0;
  // The copy is made in request memory, which may jump out at memory_limit: the record's
  // reference then waits in the request's hold until the request ends.
  const Outcome outcome = process_service().read(id_of(key), string_allocator(), &bytes, &length,
                                                 maxlifetime, &TALLOWCASK_G(fetch_hold));
  if (outcome != Outcome::kDone) {
    if (outcome == Outcome::kUnavailable)
      warn_unavailable();
    else
      warn_invalid_id();
    return FAILURE;
  }
  *val = adopt_string(bytes, length);
  return SUCCESS;
}

// A session is stamped with the time of the write (the service's clock).
zend_result write_slot(void** /*mod_data*/, zend_string* key, zend_string* val,
                       zend_long maxlifetime) {
  if (redis_mode())
    return redis_write(key, val, maxlifetime);
  return stored(process_service().write(id_of(key), ZSTR_VAL(val), ZSTR_LEN(val),
                                        sapi_get_request_time(), maxlifetime),
                val);
}

// A log-out is answered as done only once it is as durable as tallowcask.fsync promises: a
// destroy the journal could not sync fails, so session_destroy() returns false (the session is
// gone from the store for every process all the same).
zend_result destroy_slot(void** /*mod_data*/, zend_string* key) {
  if (redis_mode())
    return redis_destroy(key);
  switch (process_service().destroy(id_of(key))) {
    case Outcome::kDone:
      return SUCCESS;
    case Outcome::kNotDurable:
      warn_not_durable("log-out (the session's removal)");
      return FAILURE;
    case Outcome::kUnavailable:
      warn_unavailable();
      return FAILURE;
    default:
      return FAILURE;
  }
}

// PHP 8.2 ignores the return value; session_gc() reports *nrdels.
// Redis removes sessions by their TTL: there is nothing for gc to do there.
zend_long gc_slot(void** /*mod_data*/, zend_long maxlifetime, zend_long* nrdels) {
  if (redis_mode()) {
    *nrdels = 0;
    return 0;
  }
  *nrdels = static_cast<zend_long>(process_service().gc(maxlifetime));
  return *nrdels;
}

// Strict mode accepts only ids this store holds, so a client cannot choose its own; an expired
// session's id is refused, so PHP hands out a new one. PHP passes no lifetime here: its own
// setting is the one read and write are given.
zend_result validate_sid_slot(void** /*mod_data*/, zend_string* key) {
  if (redis_mode())
    return redis_validate(key);
  return process_service().validate(id_of(key), PS(gc_maxlifetime)) ? SUCCESS : FAILURE;
}

// Called by lazy_write when the data is unchanged: only the stamp is refreshed, unless another
// request replaced the bytes meanwhile, in which case these bytes are stored as by write.
// An expired session is not refreshed: it is stored anew.
zend_result update_timestamp_slot(void** /*mod_data*/, zend_string* key, zend_string* val,
                                  zend_long maxlifetime) {
  if (redis_mode())
    return redis_touch(key, val, maxlifetime);
  return stored(process_service().touch(id_of(key), ZSTR_VAL(val), ZSTR_LEN(val),
                                        sapi_get_request_time(), maxlifetime),
                val);
}

// New ids come from PHP's own generator with the first character drawn afresh, as
// first_character.h says: the store picks a session's shard by that character alone, and with 5
// or 6 bits per character PHP's own first characters would crowd half or three quarters of the
// ids into the last shard. The id keeps all but at most one bit of PHP's randomness. If no
// random number can be had, no id is made (PHP then fails the session start, as it does when
// its own generator cannot get random bytes).
zend_string* create_sid_slot(void** mod_data) {
  zend_string* id = php_session_create_id(mod_data);
  if (id == nullptr || ZSTR_LEN(id) == 0)
    return id;
  const int bits = static_cast<int>(PS(sid_bits_per_character));
  const FirstCharacterTable table = first_character_table(bits);
  if (table.total == 0)
    return id;  // PHP accepts only 4, 5 and 6; nothing to spread otherwise
  zend_long draw = 0;
  if (php_random_int_silent(0, static_cast<zend_long>(table.total) - 1, &draw) != SUCCESS) {
    zend_string_release_ex(id, 0);
    return nullptr;
  }
  ZSTR_VAL(id)[0] = first_character(bits, static_cast<uint32_t>(draw));
  zend_string_forget_hash_val(id);
  return id;
}

const ps_module the_handler = {
    "tallowcask", open_slot, close_slot,      read_slot,         write_slot,
    destroy_slot, gc_slot,   create_sid_slot, validate_sid_slot, update_timestamp_slot,
};

}  // namespace

const ps_module* save_handler() {
  return &the_handler;
}

}  // namespace tallowcask::phpext
