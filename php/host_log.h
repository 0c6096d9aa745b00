// Where the extension's operator messages (port::print_message: the `tallowcask:` lines of the
// store, the dump and the journal) go in hosts whose standard error reaches no log: php-fpm's
// workers (Debian's pools have catch_workers_output = no, so a worker's standard error is
// /dev/null) and Apache's children (a virtual host's ErrorLog, a pool's or virtual host's
// error_log). A line printed on a thread that is serving a request is handed to PHP's own
// logger (php_log_err_with_severity), which writes it where the host gives PHP its log: the
// error_log setting, else the SAPI's logger (php-fpm: the web server's log through FastCGI and
// the master's log; Apache: its ErrorLog). A line printed anywhere else (module start-up and
// shutdown, the store's background threads) goes to standard error as before; under php-fpm
// and php-cgi, whose standard error may reach no log, it is also kept (the last 8 lines) and
// handed to PHP's logger by the process's next request.
//
// Thread rules: route_messages_to_host_log and stop_routing_messages from module start-up and
// shutdown; enter_request and leave_request on the request's own thread, at its start and end.
#pragma once

namespace tallowcask::phpext {

// Installs the sink under the SAPIs named above; a no-op under the others (the command line,
// the built-in server), whose standard error is where their user looks.
void route_messages_to_host_log(const char* sapi_name);
void stop_routing_messages();

// Marks this thread as serving a request, or no longer.
void enter_request();
void leave_request();

}  // namespace tallowcask::phpext
