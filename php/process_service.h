// The SessionServices of this PHP process, one per tallowcask.save_path it serves, each shared by
// every request thread that names that path, and each set up as PHP's session extension
// expects: ids held to PHP's own rules, an id that is not stored reads as an empty session, a
// write is stamped with the time it is made (as the files handler's mtime is, so that a request
// running longer than the lifetime does not write an expired session), a session older than the
// lifetime PHP passes is absent and reclaimed without gc, and the store is the one every process
// on the same save path maps (shared_store/), every change journaled beside the dump.
//
// A service is started at the first session use of its save_path in the process
// (ensure_started), not at module start-up: php-fpm starts modules in its master, before any
// pool's php_admin_value applies, and Apache in its parent, before a virtual host's. Started
// there, every tallowcask.* system setting of a store is the one of the pool or virtual host
// whose request used it first; an Apache child serving two virtual hosts with their own
// save_path serves each from its own store.
//
// Thread rules: any request thread may call ensure_started(); the first to get to a save_path
// starts its service while others wanting that one poll, holding no lock, until it has. The
// table of services takes a mutex only to append an entry (pointer stores, nothing allocated,
// started or read under it). process_service() is the service of the calling thread's request
// (set by ensure_started, forgotten by forget_request_service at the request's end); outside a
// request, one that serves nothing. stop_process_services() runs in module shutdown, when no
// request is being served.
#pragma once

#include "service/session_service.h"

namespace tallowcask::phpext {

SessionService& process_service();

// Starts the service of this request's tallowcask.save_path, with this request's tallowcask.*
// settings, unless it is started already, and makes it this thread's process_service(). Returns
// false (with a warning) when it could not be started: the request then serves no session.
bool ensure_started();

// The request is over: its thread has no service until its next ensure_started().
void forget_request_service();

// Module shutdown: writes out what each journal holds (SessionService::stop). A module started
// again in the same process starts them again at their first session use and keeps every
// session.
void stop_process_services();

}  // namespace tallowcask::phpext
