// The session extension's registry of save handlers, looked up by name, and the host's list of
// extensions it provides to modules that depend on them.
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "php56/standin/engine_control.h"
#include "php56/standin/refusals.h"

namespace {

std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, const SessionModule*>& modules() {
  static std::map<std::string, const SessionModule*> by_name;
  return by_name;
}

std::atomic<int> last_module_number{0};

}  // namespace

extern "C" {

int php_session_register_module(const SessionModule* module) {
  if (module == nullptr || module->name == nullptr ||
      tallowcask::standin::refused("php_session_register_module"))
    return -1;
  std::lock_guard lock(registry_mutex());
  modules()[module->name] = module;
  return 0;
}

const SessionModule* engine_find_session_module(const char* name) {
  std::lock_guard lock(registry_mutex());
  auto found = modules().find(name);
  return found == modules().end() ? nullptr : found->second;
}

void engine_clear_session_modules(void) {
  std::lock_guard lock(registry_mutex());
  modules().clear();
}

int engine_has_extension(const char* name) {
  return name != nullptr && std::strcmp(name, "session") == 0;
}

int engine_next_module_number(void) {
  return ++last_module_number;
}

}  // extern "C"
