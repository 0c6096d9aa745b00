// Makes a plain `kill` (SIGTERM) of PHP's built-in web server shut it down as Ctrl-C does.
//
// The built-in server runs module shutdown, and so saves the dump, only on SIGINT; SIGTERM would
// end it on the spot and lose every session since it started. The handler installed here does
// nothing but raise SIGINT in the same process, which is async-signal-safe and leaves all the
// shutdown work to the server's own SIGINT path, outside the signal.
//
// Thread rules: call from module start-up only. Leaves SIGTERM alone when something else has
// already claimed it.
#pragma once

namespace tallowcask::phpext {

// Installs the handler when `sapi_name` is "cli-server" and SIGTERM still has its default
// action. Returns true when it was installed.
bool route_sigterm_to_sigint(const char* sapi_name);

}  // namespace tallowcask::phpext
