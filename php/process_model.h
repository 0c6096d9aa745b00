// Which processes share this process's store, as `php --ri tallowcask`, phpinfo() and
// tallowcask_info() show it: how the host spreads its requests over processes (php-fpm's pool,
// php-cgi's FastCGI children, the built-in server's workers, Apache's children) and how many
// processes serve sessions from the same store.
//
// Thread rules: any request thread; nothing here changes state.
#pragma once

#include <cstdint>
#include <string>

namespace tallowcask::phpext {

// Why the host named `sapi_name` serves requests from several processes, judged from the SAPI
// and its environment, or null when it serves them from this one.
const char* several_processes_reason(const char* sapi_name);

// Under Apache (apache2handler), asks the server's MPM (ap_mpm_query, looked up at run time) how
// many child processes it may run; a text naming the MPM when that is more than one, else null.
// `buffer` holds the text.
const char* apache_children_reason(const char* sapi_name, char* buffer, unsigned size);

// One of the two above, or "one process serves every request". `buffer` may hold the text.
const char* host_processes(const char* sapi_name, char* buffer, unsigned size);

// Where the processes of this host's pool share a store when it has no tallowcask.save_path
// (SessionService::start's unsaved_store): "" when the host serves from one process, or where
// the platform keeps no such store. The pool is named by the SAPI, the user, and what its
// processes have in common that outlives a reload: php-fpm's pool title and its master's
// command line (its configuration file), Apache's ServerRoot and its parent's command line,
// or the parent's command line of php-cgi's children and the built-in server's workers. The
// name is hashed into the file's name, in the user's own folder (port/pool_store.h).
std::string pool_store_path(const char* sapi_name);

}  // namespace tallowcask::phpext
