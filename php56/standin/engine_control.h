// The stand-in engine's own controls: what the host side (the driver, tests) uses to play the
// engine around the module's calls. Requests, configuration, request time, the session module
// registry, and the reports of request memory the module failed to free.
//
// Thread rules: request calls act on the calling thread's current request. Configuration and
// the registry may be used from any thread; configuration is read when settings are registered.
#pragma once

#include "php56/engine/engine.h"

#ifdef __cplusplus
extern "C" {
#endif

// Starts a request on the calling thread: its resource array is brought up to date (blocks
// constructed, settings applied) and its start time set to the current time. Returns the
// thread's context.
TALLOWCASK_ENGINE_API ThreadContext engine_request_begin(void);

// Sets the calling thread's current request start time (seconds since the Unix epoch).
TALLOWCASK_ENGINE_API void engine_set_request_time(double seconds);

// Ends the calling thread's request: every request block still live is freed and counted as
// leaked. Returns the number of blocks leaked by this request.
TALLOWCASK_ENGINE_API long engine_request_end(void);

// Totals over the process since the last engine_reset_reports(): blocks leaked at request end or
// thread exit, and frees or reallocations of blocks the calling thread's request does not own.
TALLOWCASK_ENGINE_API long engine_leaked_blocks(void);
TALLOWCASK_ENGINE_API long engine_bad_frees(void);
TALLOWCASK_ENGINE_API void engine_reset_reports(void);

// Number of request blocks live on the calling thread.
TALLOWCASK_ENGINE_API long engine_live_blocks(void);

// Configuration: the value the setting `name` takes when it is registered. A null value removes
// the name.
TALLOWCASK_ENGINE_API void engine_configure(const char* name, const char* value);
TALLOWCASK_ENGINE_API void engine_clear_configuration(void);

// Thread resources: how many ids exist, and how many blocks of `id` have been constructed over
// all threads. engine_resource_block is the calling thread's block of `id` (null when none).
TALLOWCASK_ENGINE_API int engine_resource_count(void);
TALLOWCASK_ENGINE_API long engine_resource_constructions(int id);
TALLOWCASK_ENGINE_API size_t engine_resource_size(int id);
TALLOWCASK_ENGINE_API void* engine_resource_block(int id);

// The session extension: the save handler registered under `name`, or null.
TALLOWCASK_ENGINE_API const SessionModule* engine_find_session_module(const char* name);
TALLOWCASK_ENGINE_API void engine_clear_session_modules(void);

// Whether the host provides the extension `name` (only "session").
TALLOWCASK_ENGINE_API int engine_has_extension(const char* name);

// Makes every later call of the engine function named `call` ("ts_allocate_id",
// "zend_register_ini_entries" or "php_session_register_module") fail as a refusing host's would,
// until engine_refuse(nullptr).
TALLOWCASK_ENGINE_API void engine_refuse(const char* call);

// A fresh module number for the next module the host starts.
TALLOWCASK_ENGINE_API int engine_next_module_number(void);

#ifdef __cplusplus
}
#endif
