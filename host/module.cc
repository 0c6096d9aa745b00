#include "host/module.h"

#include <cstddef>

#include "dump/session_dump.h"
#include "host/process_store.h"
#include "host/save_handler.h"
#include "store/session_store.h"

namespace tallowcask::host {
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

bool names_a_file(const char* path) {
  return path != nullptr && path[0] != '\0';
}

// A start-up after a shutdown in the same process finds the store still holding every session:
// the dump saved at that shutdown was written from it, so it is not loaded again (its first
// record would clash with a stored key and stop the load as if the file were invalid).
int startup(int, int module_number, ThreadContext context) {
  SessionStore* store = process_store();
  const bool fresh = !exists(*store);
  if (fresh)
    create(store);
  ts_allocate_id(&globals_id, sizeof(ModuleGlobals), &construct_globals, nullptr);
  zend_register_ini_entries(settings(), module_number, context);
  const char* path = globals(context)->save_path;
  if (fresh && names_a_file(path))
    load_dump(store, path);
  php_session_register_module(save_handler());
  return 0;
}

// Saves the store; frees nothing, since requests may still be served by a later start-up.
int shutdown(int, int, ThreadContext context) {
  const char* path = globals(context)->save_path;
  if (names_a_file(path))
    save_dump(process_store(), path);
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
}  // namespace tallowcask::host

extern "C" ModuleEntry* get_module(void) {
  return &tallowcask::host::entry;
}
