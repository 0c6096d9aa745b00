#include "host/save_handler.h"

#include <cmath>

#include "host/engine_allocator.h"
#include "host/process_store.h"
#include "store/expire.h"
#include "store/session_store.h"

namespace tallowcask::host {
namespace {

// The save path and session name are the host's; where sessions persist is the module's own
// setting, so both are ignored.
int open(void** module_data, const char*, const char*, ThreadContext) {
  char* marker = static_cast<char*>(_emalloc(1));
  *marker = 1;
  *module_data = marker;
  return 0;
}

int close(void** module_data, ThreadContext) {
  if (*module_data != nullptr)
    _efree(*module_data);
  *module_data = nullptr;
  return 0;
}

int read(void**, const char* id, char** value, int* value_length, ThreadContext) {
  return fetch(process_store(), id, engine_allocator(), value, value_length);
}

int write(void**, const char* id, const char* value, int value_length, ThreadContext context) {
  const int64_t stamp = stamp_of(sapi_get_request_time(context));
  return put(process_store(), id, value, value_length, stamp);
}

int destroy(void**, const char* id, ThreadContext) {
  erase(process_store(), id);
  return 0;
}

// The host's count of removed sessions is left as the host set it.
int gc(void**, int max_lifetime, int*, ThreadContext) {
  expire(process_store(), max_lifetime, engine_allocator());
  return 0;
}

}  // namespace

int64_t stamp_of(double request_time) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (std::isnan(request_time))
    return 0;
  if (request_time >= kLimit)
    return INT64_MAX;
  if (request_time <= -kLimit)
    return INT64_MIN;
  return static_cast<int64_t>(request_time);
}

const SessionModule* save_handler() {
  static const SessionModule handler{"tallowcask", &open,    &close, &read,
                                     &write,       &destroy, &gc,    &php_session_create_id};
  return &handler;
}

}  // namespace tallowcask::host
