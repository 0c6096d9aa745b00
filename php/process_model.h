// Start-up check for hosts that serve requests from several processes.
//
// The store lives in one process's memory, so where a host spreads requests over several
// processes (php-fpm's pool, php-cgi's FastCGI children, the built-in server's workers, an
// Apache with more than one child) each keeps its own copy. Without a dump path the sessions
// split between them; with one, each follows the others through the journal, at the cost of a
// whole copy of the store per process and locking that holds only within one. This cannot be
// mended from inside one process; it is reported once, at start-up, in one line on standard
// error.
//
// Thread rules: call from module start-up only.
#pragma once

namespace tallowcask::phpext {

// Why the host named `sapi_name` serves requests from several processes, judged from the SAPI
// and its environment, or null when it serves them from this one.
const char* several_processes_reason(const char* sapi_name);

// Under Apache (apache2handler), asks the server's MPM (ap_mpm_query, looked up at run time) how
// many child processes it may run; a text naming the MPM when that is more than one, else null.
// `buffer` holds the text.
const char* apache_children_reason(const char* sapi_name, char* buffer, unsigned size);

// Writes the one-line notice to standard error when either of the above says so; `journaled`:
// whether a dump path is set, so that processes follow each other through the journal.
void report_several_processes(const char* sapi_name, bool journaled);

}  // namespace tallowcask::phpext
