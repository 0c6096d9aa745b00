// The one SessionService of this PHP process, shared by every request thread, set up as PHP's
// session extension expects: ids held to PHP's own rules, an id that is not stored reads as an
// empty session, a write is stamped with the time it is made (as the files handler's mtime is,
// so that a request running longer than the lifetime does not write an expired session), a
// session older than the lifetime PHP passes is absent and reclaimed without gc, and with a dump
// path every change is journaled beside it.
//
// The service is started at the process's first session use (ensure_started), not at module
// start-up: php-fpm starts modules in its master, before any pool's php_admin_value applies,
// and Apache in its parent, before a virtual host's. Started there, every tallowcask.* system
// setting is the one of the pool (or virtual host) whose request came first.
//
// Thread rules: any request thread may call ensure_started(); the first to get there starts the
// service while the others poll, holding no lock, until it has. Once it returned true the
// service may be used from any thread (see service/session_service.h).
// stop_process_service() runs in module shutdown, when no request is being served.
#pragma once

#include "service/session_service.h"

namespace tallowcask::phpext {

SessionService& process_service();

// Starts the service with this request's tallowcask.* settings unless it is started already,
// then checks that this request's tallowcask.save_path is the one it was started with: a
// process serves one store, so a request that names another (a second virtual host with its own
// php_admin_value in one Apache child) is refused with a warning rather than served from the
// first one's sessions. Returns true when the request may use the service.
bool ensure_started();

// Module shutdown: writes out what the journal holds (SessionService::stop). A module started
// again in the same process starts the service again at its first session use and keeps every
// session.
void stop_process_service();

}  // namespace tallowcask::phpext
