// The module as its host loads it: the module entry that get_module returns, with its
// dependency on the host's "session" extension, the setting "tallowcask.save_path", the
// per-thread ModuleGlobals, and the start-up and shutdown hooks.
//
// Thread rules: the host runs the hooks on one thread, before and after any request; the hooks
// read the dump path from the globals of the thread that runs them. get_module may be called
// from any thread.
#pragma once

#include "php56/engine/engine.h"

#if defined(_WIN32)
#define TALLOWCASK_MODULE_EXPORT __declspec(dllexport)
#else
#define TALLOWCASK_MODULE_EXPORT __attribute__((visibility("default")))
#endif

namespace tallowcask::php56 {

// The module's per-thread globals, one block per host thread.
struct ModuleGlobals {
  char* save_path;  // the dump file path, owned by the host's settings; null until applied
};

}  // namespace tallowcask::php56

extern "C" {

// The library's only export: the address of the module entry.
TALLOWCASK_MODULE_EXPORT ModuleEntry* get_module(void);
}
