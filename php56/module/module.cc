#include "php56/module/module.h"

#include <cstddef>

#include "php56/module/process_service.h"
#include "php56/module/save_handler.h"
#include "port/message.h"

namespace tallowcask::php56 {
namespace {

// The ModuleGlobals resource, filled in by the host's ts_allocate_id at start-up.
int globals_id = 0;

ModuleGlobals* globals(ThreadContext context) {
  return static_cast<ModuleGlobals*>((*context)[globals_id - 1]);
}

void construct_globals(void* block, ThreadContext) {
  static_cast<ModuleGlobals*>(block)->save_path = nullptr;
}

const IniEntry* settings() {
  static const IniEntry table[] = {
      {0, kIniAll, "tallowcask.save_path", sizeof("tallowcask.save_path"), &OnUpdateString,
       reinterpret_cast<void*>(offsetof(ModuleGlobals, save_path)), &globals_id, nullptr, "", 0},
      {},
  };
  return table;
}

// A start-up that fails leaves the save handler unregistered, so that a site configured for
// it fails visibly instead of running on a store that is not what the operator set up.
int fail_startup(const char* what) {
  port::print_message(
      "tallowcask: start-up failed: %s; the save handler \"tallowcask\" is not registered, so "
      "no site can keep its sessions with it\n",
      what);
  return -1;
}

// The globals resource is allocated once per process: a start after a shutdown (the library
// stays loaded) finds it, and the host keeps every thread's block of it.
int startup(int, int module_number, ThreadContext context) {
  if (globals_id == 0 &&
      ts_allocate_id(&globals_id, sizeof(ModuleGlobals), &construct_globals, nullptr) <= 0) {
    globals_id = 0;
    return fail_startup("the host gave no thread resource for the module's globals");
  }
  if (zend_register_ini_entries(settings(), module_number, context) != 0)
    return fail_startup("the host refused the setting \"tallowcask.save_path\"");
  if (process_service().start(globals(context)->save_path) != 0)
    return fail_startup("the session store could not be set up");
  if (php_session_register_module(save_handler()) != 0)
    return fail_startup("the session extension refused the save handler");
  return 0;
}

// Saves the store to the dump path start-up kept; frees nothing, since requests may still be
// served by a later start-up.
int shutdown(int, int, ThreadContext) {
  process_service().stop();
  return 0;
}

const ModuleDependency dependencies[] = {
    {"session", nullptr, nullptr, kDependencyRequired},
    {nullptr, nullptr, nullptr, 0},
};

const FunctionEntry no_functions[] = {
    {nullptr, nullptr, nullptr, 0, 0},
};

ModuleEntry entry = {
    sizeof(ModuleEntry),
    TALLOWCASK_ENGINE_API_NUMBER,
    0,        // debug
    1,        // thread-safe
    nullptr,  // settings are registered by the start-up hook
    dependencies,
    "tallowcask",
    no_functions,
    &startup,
    &shutdown,
    nullptr,  // request start-up
    nullptr,  // request shutdown
    nullptr,  // information
    nullptr,  // version
    0,        // globals are allocated by the start-up hook
    nullptr,
    nullptr,
    nullptr,
    nullptr,  // post-deactivate
    0,        // started, type, handle and module number are the host's
    0,
    nullptr,
    0,
    TALLOWCASK_ENGINE_BUILD_ID,
};

static_assert(sizeof(void*) != 8 || sizeof(ModuleEntry) == 168,
              "the host's module entry is 168 bytes on 64-bit builds");

}  // namespace
}  // namespace tallowcask::php56

extern "C" ModuleEntry* get_module(void) {
  return &tallowcask::php56::entry;
}
