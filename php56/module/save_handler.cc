#include "php56/module/save_handler.h"

#include <cstring>

#include "php56/module/engine_allocator.h"
#include "php56/module/process_service.h"

namespace tallowcask::php56 {
namespace {

static_assert(sizeof(int) == sizeof(int32_t), "the host's lengths are the store's");

SessionId id_of(const char* id) {
  return {id, std::strlen(id)};
}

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
  return result_code(process_service().read(id_of(id), engine_allocator(), value, value_length));
}

// A negative length is no value at all: refused, as the store refuses it.
int write(void**, const char* id, const char* value, int value_length, ThreadContext context) {
  if (value_length < 0)
    return -1;
  return result_code(process_service().write(id_of(id), value, static_cast<size_t>(value_length),
                                             sapi_get_request_time(context)));
}

int destroy(void**, const char* id, ThreadContext) {
  return result_code(process_service().destroy(id_of(id)));
}

// The host's count of removed sessions is left as the host set it.
int gc(void**, int max_lifetime, int*, ThreadContext) {
  process_service().gc(max_lifetime);
  return 0;
}

}  // namespace

const SessionModule* save_handler() {
  static const SessionModule handler{"tallowcask", &open,    &close, &read,
                                     &write,       &destroy, &gc,    &php_session_create_id};
  return &handler;
}

}  // namespace tallowcask::php56
