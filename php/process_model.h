// Start-up check for hosts that serve requests from several processes.
//
// The store lives in one process's memory, so where a host spreads requests over several
// processes (php-fpm's pool, php-cgi's FastCGI children, the built-in server's workers) each
// keeps its own sessions and a visitor's session splits between them. This cannot be mended from
// inside one process; it is reported once, at start-up, in one line on standard error.
//
// Thread rules: call from module start-up only.
#pragma once

namespace tallowcask::phpext {

// Why the host named `sapi_name` serves requests from several processes, judged from the SAPI
// and its environment, or null when it serves them from this one.
const char* several_processes_reason(const char* sapi_name);

// Writes the one-line notice to standard error when several_processes_reason says so.
void report_several_processes(const char* sapi_name);

}  // namespace tallowcask::phpext
