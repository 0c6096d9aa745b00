// The engine interface: every call the module makes into its host, and the host's records the
// module hands over (module entry, dependency list, setting table, session save handler).
//
// This is our own C interface, shaped after a thread-safe PHP 5.6-style engine: plain structs,
// function pointers and extern "C" functions, nothing that throws. The host exports the
// functions; the module imports them, as an extension links against its engine.
//
// Thread rules: every host thread reaches its own data through its thread context, a void***
// that leads to the thread's resource array; element `id - 1` is the block of resource `id`.
// The request allocator serves the calling thread's current request only: a block is freed on
// the thread that allocated it, and whatever is left is reclaimed at request end. The other
// calls may be made from any thread.
#pragma once

#include <stddef.h>

#if defined(_WIN32)
#if defined(TALLOWCASK_ENGINE_BUILD)
#define TALLOWCASK_ENGINE_API __declspec(dllexport)
#else
#define TALLOWCASK_ENGINE_API __declspec(dllimport)
#endif
#else
#define TALLOWCASK_ENGINE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The calling thread's context; (*context)[id - 1] is its block of resource `id`.
typedef void*** ThreadContext;

// ---- Request allocator: memory that lives no longer than the current request.
// Results are never null (the host stops the request when memory runs out).
TALLOWCASK_ENGINE_API void* _emalloc(size_t size);
TALLOWCASK_ENGINE_API void _efree(void* block);
TALLOWCASK_ENGINE_API void* _erealloc(void* block, size_t size, int allow_failure);
TALLOWCASK_ENGINE_API char* _estrndup(const char* bytes, unsigned int length);

// ---- Thread resources: one block of `size` bytes per host thread, built by `constructor` (given
// the block and that thread's context) before the thread can use it. *id is set before any
// constructor runs. Returns the id (counting from 1), or 0 on failure.
typedef void (*ResourceConstructor)(void* block, ThreadContext context);
typedef void (*ResourceDestructor)(void* block, ThreadContext context);
TALLOWCASK_ENGINE_API int ts_allocate_id(int* id, size_t size, ResourceConstructor constructor,
                                         ResourceDestructor destructor);

// The calling thread's context; its resource array holds a constructed block for every id
// allocated so far.
TALLOWCASK_ENGINE_API ThreadContext ts_thread_context(void);

// ---- Settings.
struct IniEntry;
// Applies `value` (NUL-terminated, owned by the host, valid for the life of the process) to the
// thread of `context`. Returns 0, or -1 to refuse the value.
typedef int (*IniUpdater)(struct IniEntry* entry, char* value, unsigned int value_length,
                          void* arg1, void* arg2, void* arg3, int stage, ThreadContext context);

enum { kIniUser = 1, kIniPerDir = 2, kIniSystem = 4, kIniAll = 7 };
enum { kIniStageStartup = 1 };

// One setting. A table of them ends with an entry whose name is null.
typedef struct IniEntry {
  int module_number;
  int modifiable;  // scopes it may be changed in: a mask of kIniUser, kIniPerDir, kIniSystem
  const char* name;
  unsigned int name_length;  // counting the terminator
  IniUpdater on_modify;
  void* arg1;
  void* arg2;
  void* arg3;
  const char* value;  // the default
  unsigned int value_length;
} IniEntry;

// Registers every entry of `table` under `module_number`. Each entry's updater is run at once for
// the calling thread with the configured value, or the entry's default when none is configured,
// and again for every thread that the host sets up later.
TALLOWCASK_ENGINE_API int zend_register_ini_entries(const IniEntry* table, int module_number,
                                                    ThreadContext context);

// The host's string updater: stores the value's address at byte offset (size_t)arg1 of the
// calling thread's block of resource *(int*)arg2.
TALLOWCASK_ENGINE_API int OnUpdateString(IniEntry* entry, char* value, unsigned int value_length,
                                         void* arg1, void* arg2, void* arg3, int stage,
                                         ThreadContext context);

// ---- Request time: when the current request of the context's thread started, in seconds since
// the Unix epoch.
TALLOWCASK_ENGINE_API double sapi_get_request_time(ThreadContext context);

// ---- Session extension.
// A session save handler: its name and its callbacks, which the session extension calls on the
// request's own thread. `module_data` is the handler's per-request pointer, kept by the session
// extension from open to close. Callbacks return 0 or -1.
typedef struct SessionModule {
  const char* name;
  int (*open)(void** module_data, const char* save_path, const char* session_name,
              ThreadContext context);
  int (*close)(void** module_data, ThreadContext context);
  int (*read)(void** module_data, const char* id, char** value, int* value_length,
              ThreadContext context);
  int (*write)(void** module_data, const char* id, const char* value, int value_length,
               ThreadContext context);
  int (*destroy)(void** module_data, const char* id, ThreadContext context);
  int (*gc)(void** module_data, int max_lifetime, int* removed, ThreadContext context);
  char* (*create_id)(void** module_data, int* id_length, ThreadContext context);
} SessionModule;

// Offers `module` under its name to the session extension. Returns 0, or -1 when refused.
TALLOWCASK_ENGINE_API int php_session_register_module(const SessionModule* module);

// The default session id generator: 32 lower-case hex characters from the operating system's
// secure random source, in request memory; *id_length receives 32. Null when no randomness
// could be had.
TALLOWCASK_ENGINE_API char* php_session_create_id(void** module_data, int* id_length,
                                                  ThreadContext context);

// ---- Module entry: what an extension library's get_module() returns.
typedef struct ModuleDependency {
  const char* name;  // null in the end entry
  const char* relation;
  const char* version;
  unsigned char type;  // kDependencyRequired, ...
} ModuleDependency;

enum { kDependencyRequired = 1, kDependencyConflicts = 2, kDependencyOptional = 3 };

typedef struct FunctionEntry {
  const char* name;  // null in the end entry
  void (*handler)(void);
  const void* arg_info;
  unsigned int arg_count;
  unsigned int flags;
} FunctionEntry;

typedef int (*ModuleHook)(int type, int module_number, ThreadContext context);
typedef void (*ModuleInfoHook)(void* module, ThreadContext context);
typedef void (*GlobalsHook)(void* globals, ThreadContext context);

enum { kModulePersistent = 1, kModuleTemporary = 2 };

typedef struct ModuleEntry {
  unsigned short size;  // sizeof(ModuleEntry) in the module's build
  unsigned int api_number;
  unsigned char debug;
  unsigned char thread_safe;
  const IniEntry* ini_entries;
  const ModuleDependency* dependencies;
  const char* name;
  const FunctionEntry* functions;
  ModuleHook startup;
  ModuleHook shutdown;
  ModuleHook request_startup;
  ModuleHook request_shutdown;
  ModuleInfoHook info;
  const char* version;
  size_t globals_size;
  int* globals_id;
  GlobalsHook globals_constructor;
  GlobalsHook globals_destructor;
  int (*post_deactivate)(void);
  int started;  // the fields from here on are filled in by the host
  unsigned char type;
  void* handle;
  int module_number;
  const char* build_id;
} ModuleEntry;

// What the host is, as a module entry must match it.
#define TALLOWCASK_ENGINE_API_NUMBER 20131226
#define TALLOWCASK_ENGINE_BUILD_ID "API20131226,TS,VC11"

typedef ModuleEntry* (*GetModule)(void);

#ifdef __cplusplus
}
#endif
