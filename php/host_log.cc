#include "host_log.h"

#include <cstring>
#include <initializer_list>

#include "php_tallowcask.h"
#include "port/message.h"

namespace tallowcask::phpext {
namespace {

#if defined(LOG_WARNING)
constexpr int kSeverity = LOG_WARNING;
#else
constexpr int kSeverity = 4;  // syslog's warning
#endif

// Whether this thread is between its request's start and end: only then may PHP's logger run
// on it (it reads the request's settings and, under php-fpm, writes to its FastCGI stream).
thread_local bool serving_request = false;

bool log_through_php(const char* line, int length) {
  if (!serving_request || PG(in_error_log))
    return false;
  char text[port::kMaxMessage + 1];
  if (length > port::kMaxMessage)
    length = port::kMaxMessage;
  if (length > 0 && line[length - 1] == '\n')
    --length;  // PHP's loggers end the line themselves
  std::memcpy(text, line, static_cast<size_t>(length));
  text[length] = '\0';
  php_log_err_with_severity(text, kSeverity);
  return true;
}

bool routed_sapi(const char* sapi_name) {
  if (sapi_name == nullptr)
    return false;
  for (const char* routed : {"fpm-fcgi", "apache2handler", "cgi-fcgi"}) {
    if (std::strcmp(sapi_name, routed) == 0)
      return true;
  }
  return false;
}

}  // namespace

void route_messages_to_host_log(const char* sapi_name) {
  if (routed_sapi(sapi_name))
    port::set_message_sink(log_through_php);
}

// Apache unloads the module's code at a restart: no sink may point into it after shutdown.
void stop_routing_messages() {
  port::set_message_sink(nullptr);
}

void enter_request() {
  serving_request = true;
}

void leave_request() {
  serving_request = false;
}

}  // namespace tallowcask::phpext
