#include "redis_handler.h"

#include <cerrno>
#include <cstdlib>
#include <new>

#include "redis/redis_sessions.h"
#include "service/session_id.h"

// php_session.h declares PHP's C functions without linkage guards of its own.
extern "C" {
#include "ext/session/php_session.h"
}

namespace tallowcask::phpext {
namespace {

using redis::RedisResult;
using redis::RedisSessions;

}  // namespace

struct RedisClient {
  std::string setting;
  RedisSessions sessions;
};

namespace {

std::string_view id_of(const zend_string* key) {
  return {ZSTR_VAL(key), ZSTR_LEN(key)};
}

bool valid(const zend_string* key) {
  if (valid_id(IdRules::kPhp, ZSTR_VAL(key), ZSTR_LEN(key)))
    return true;
  php_error_docref(nullptr, E_WARNING,
                   "tallowcask: Session ID is too long or contains illegal characters. Only the "
                   "A-Z, a-z, 0-9, \"-\", and \",\" characters are allowed, at most %zu of them",
                   kPhpIdMaxLength);
  return false;
}

// This thread's connection, made at its first use and whenever the setting changed; null after
// a warning when the setting is wrong or memory short.
RedisSessions* sessions() {
  const char* setting = TALLOWCASK_G(redis);
  RedisClient* client = TALLOWCASK_G(redis_client);
  if (client != nullptr && client->setting == setting)
    return &client->sessions;
  redis::RedisAddress address;
  std::string error;
  if (!redis::parse_redis_address(setting, &address, &error)) {
    php_error_docref(nullptr, E_WARNING,
                     "tallowcask: tallowcask.redis: %s; the session is not started: correct the "
                     "setting",
                     error.c_str());
    return nullptr;
  }
  delete client;
  client = new (std::nothrow) RedisClient{setting, RedisSessions(std::move(address))};
  TALLOWCASK_G(redis_client) = client;
  if (client == nullptr) {
    php_error_docref(nullptr, E_WARNING,
                     "tallowcask: out of memory making the connection to Redis; the session is "
                     "not started");
    return nullptr;
  }
  client->sessions.enable_cache(static_cast<size_t>(TALLOWCASK_G(redis_cache)));
  return &client->sessions;
}

// Whether this read is session_start(['read_and_close' => true])'s: PHP closes the session
// right after it and never writes, so a lock would only cost a round trip to take and one to
// give back. PHP keeps the option to itself; the call's own arguments are read, the way PHP
// reads them (a string, bool or integer, its integer value).
bool reading_to_close() {
  const zend_execute_data* call = EG(current_execute_data);
  if (call == nullptr || call->func == nullptr || call->func->type != ZEND_INTERNAL_FUNCTION ||
      call->func->common.function_name == nullptr ||
      !zend_string_equals_literal(call->func->common.function_name, "session_start") ||
      ZEND_CALL_NUM_ARGS(call) < 1)
    return false;
  zval* options = ZEND_CALL_ARG(call, 1);
  ZVAL_DEREF(options);
  if (Z_TYPE_P(options) != IS_ARRAY)
    return false;
  zval* value = zend_hash_str_find(Z_ARRVAL_P(options), ZEND_STRL("read_and_close"));
  if (value == nullptr)
    return false;
  ZVAL_DEREF(value);
  switch (Z_TYPE_P(value)) {
    case IS_STRING:
    case IS_TRUE:
    case IS_FALSE:
    case IS_LONG:
      return zval_get_long(value) != 0;
    default:
      return false;
  }
}

void warn_failed(const RedisSessions& sessions, const char* what) {
  php_error_docref(nullptr, E_WARNING,
                   "tallowcask: %s; %s. The next session call connects again: check that Redis "
                   "runs and answers, and that tallowcask.redis names it",
                   sessions.error().c_str(), what);
}

void warn_refused() {
  php_error_docref(nullptr, E_WARNING,
                   "tallowcask: this request's lock on the session in Redis ran out (for "
                   "tallowcask.redis_lock_lease, " ZEND_LONG_FMT
                   " ms, its renewals did not reach Redis, or the lock was removed) and another "
                   "request has taken it over: this request's changes are not saved, the newer "
                   "data stays; check that Redis answers in time, or raise "
                   "tallowcask.redis_lock_lease",
                   TALLOWCASK_G(redis_lock_lease));
}

zend_result stored(RedisResult result, const RedisSessions& sessions) {
  switch (result) {
    case RedisResult::kDone:
      return SUCCESS;
    case RedisResult::kRefused:
      warn_refused();
      return FAILURE;
    case RedisResult::kFailed:
      warn_failed(sessions, "the session's changes are not saved");
      return FAILURE;
    case RedisResult::kUnreplicated:
      php_error_docref(nullptr, E_WARNING,
                       "tallowcask: %s: it is saved on the master, but a failover now could lose "
                       "it; check the replicas, or lower wait_replicas in tallowcask.redis",
                       sessions.error().c_str());
      return SUCCESS;
    case RedisResult::kLockTimedOut:
      break;
  }
  return FAILURE;
}

}  // namespace

bool check_redis_setting(const char* setting, std::string* error) {
  if (setting == nullptr || setting[0] == '\0')
    return true;
  redis::RedisAddress address;
  if (redis::parse_redis_address(setting, &address, error))
    return true;
  *error = "tallowcask.redis: " + *error;
  return false;
}

bool redis_mode() {
  const char* setting = TALLOWCASK_G(redis);
  return setting != nullptr && setting[0] != '\0';
}

// With locking, the read takes the session's lock in the same round trip and the request keeps
// it until its write or close; a lock that stays busy for all of lock_wait fails the read, so
// the request never goes on without it. A read to close at once (read_and_close) takes none: it
// is served from the near cache, or by one plain read.
zend_result redis_read(zend_string* key, zend_string** val) {
  if (!valid(key))
    return FAILURE;
  RedisSessions* client = sessions();
  if (client == nullptr)
    return FAILURE;
  const redis::LockSettings lock{TALLOWCASK_G(locking) && !reading_to_close(),
                                 TALLOWCASK_G(lock_wait), TALLOWCASK_G(redis_lock_lease)};
  std::string data;
  const RedisResult result = client->read(id_of(key), lock, &data);
  if (result == RedisResult::kLockTimedOut) {
    php_error_docref(
        nullptr, E_WARNING,
        "tallowcask: the wait for the session's lock in Redis ran out after " ZEND_LONG_FMT
        " ms: another request held the session all that time. The session is not "
        "started, so nothing is written over it; raise tallowcask.lock_wait, or let "
        "long requests give the session up sooner with session_write_close()",
        lock.wait_ms);
    return FAILURE;
  }
  if (result != RedisResult::kDone) {
    warn_failed(*client, "the session is not started and nothing is written");
    return FAILURE;
  }
  *val = zend_string_init(data.data(), data.size(), 0);
  return SUCCESS;
}

zend_result redis_write(zend_string* key, zend_string* val, zend_long maxlifetime) {
  if (!valid(key))
    return FAILURE;
  RedisSessions* client = sessions();
  if (client == nullptr)
    return FAILURE;
  return stored(client->write(id_of(key), id_of(val), maxlifetime), *client);
}

zend_result redis_touch(zend_string* key, zend_string* val, zend_long maxlifetime) {
  if (!valid(key))
    return FAILURE;
  RedisSessions* client = sessions();
  if (client == nullptr)
    return FAILURE;
  return stored(client->touch(id_of(key), id_of(val), maxlifetime), *client);
}

zend_result redis_destroy(zend_string* key) {
  if (!valid(key))
    return FAILURE;
  RedisSessions* client = sessions();
  if (client == nullptr)
    return FAILURE;
  return stored(client->destroy(id_of(key)), *client);
}

// Strict mode accepts only ids Redis holds, so a client cannot choose its own.
zend_result redis_validate(zend_string* key) {
  if (!valid_id(IdRules::kPhp, ZSTR_VAL(key), ZSTR_LEN(key)))
    return FAILURE;
  RedisSessions* client = sessions();
  if (client == nullptr)
    return FAILURE;
  bool found = false;
  if (client->exists(id_of(key), &found) != RedisResult::kDone) {
    warn_failed(*client, "the session id cannot be checked, so a new one is made");
    return FAILURE;
  }
  return found ? SUCCESS : FAILURE;
}

// A lock that is no longer ours needs no giving back, and one that cannot be given back (Redis
// gone) ends with its lease: neither is worth a warning at the request's end.
void redis_release() {
  RedisClient* client = TALLOWCASK_G(redis_client);
  if (client != nullptr && client->sessions.holds_lock())
    client->sessions.release();
}

void redis_forget_thread(zend_tallowcask_globals* globals) {
  delete globals->redis_client;
  globals->redis_client = nullptr;
}

ZEND_INI_MH(on_update_lock_lease) {
  const char* text = ZSTR_VAL(new_value);
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (ZSTR_LEN(new_value) == 0 || end != text + ZSTR_LEN(new_value) || errno != 0 || value < 1) {
    php_error_docref(nullptr, E_WARNING,
                     "tallowcask: tallowcask.redis_lock_lease must be a whole number of "
                     "milliseconds, 1 or more; \"%s\" is not, the setting stays as it was",
                     text);
    return FAILURE;
  }
  return OnUpdateLong(entry, new_value, mh_arg1, mh_arg2, mh_arg3, stage);
}

}  // namespace tallowcask::phpext
