#include "host_log.h"

#include <atomic>
#include <cstring>
#include <initializer_list>

#include "php_tallowcask.h"
#include "port/message.h"
#include "port/spin_lock.h"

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

// Hands one line to PHP's logger, without its newline (PHP's loggers end the line themselves).
void log_line(const char* line, int length) {
  char text[port::kMaxMessage + 1];
  if (length > port::kMaxMessage)
    length = port::kMaxMessage;
  if (length > 0 && line[length - 1] == '\n')
    --length;
  std::memcpy(text, line, static_cast<size_t>(length));
  text[length] = '\0';
  php_log_err_with_severity(text, kSeverity);
}

// Under php-fpm a line printed off a request (the journal's and the reclaimer's threads) would
// reach only the worker's standard error, /dev/null with Debian's pools: the last kPending of
// them wait here for the next request of the process, which hands them to PHP's logger. Under
// Apache standard error is the ErrorLog already, so nothing waits.
constexpr int kPending = 8;
bool keep_pending = false;  // set at module start-up, before any thread prints
port::SpinLock pending_lock;
char pending_text[kPending][port::kMaxMessage + 1];
int pending_length[kPending];
std::atomic<int> pending_count{0};  // written under pending_lock, read without it to skip

void keep_for_next_request(const char* line, int length) {
  if (length > port::kMaxMessage)
    length = port::kMaxMessage;
  port::SpinGuard guard(pending_lock);
  int slot = pending_count.load(std::memory_order_relaxed);
  if (slot == kPending) {  // full: the oldest goes
    std::memmove(pending_text[0], pending_text[1], sizeof pending_text[0] * (kPending - 1));
    std::memmove(pending_length, pending_length + 1, sizeof pending_length[0] * (kPending - 1));
    slot = kPending - 1;
  }
  std::memcpy(pending_text[slot], line, static_cast<size_t>(length));
  pending_length[slot] = length;
  pending_count.store(slot + 1, std::memory_order_release);
}

// Logs the waiting lines, one at a time: each is copied out under the lock and logged after it.
void log_pending() {
  while (pending_count.load(std::memory_order_acquire) > 0) {
    char line[port::kMaxMessage + 1];
    int length = 0;
    {
      port::SpinGuard guard(pending_lock);
      const int count = pending_count.load(std::memory_order_relaxed);
      if (count == 0)
        return;
      length = pending_length[0];
      std::memcpy(line, pending_text[0], static_cast<size_t>(length));
      std::memmove(pending_text[0], pending_text[1], sizeof pending_text[0] * (count - 1));
      std::memmove(pending_length, pending_length + 1, sizeof pending_length[0] * (count - 1));
      pending_count.store(count - 1, std::memory_order_release);
    }
    log_line(line, length);
  }
}

bool log_through_php(const char* line, int length) {
  if (!serving_request) {
    if (keep_pending)
      keep_for_next_request(line, length);
    return false;  // standard error as well: with catch_workers_output = yes it is the log
  }
  if (PG(in_error_log))
    return false;
  log_line(line, length);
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
  if (!routed_sapi(sapi_name))
    return;
  keep_pending = std::strcmp(sapi_name, "apache2handler") != 0;
  port::set_message_sink(log_through_php);
}

// Apache unloads the module's code at a restart: no sink may point into it after shutdown.
void stop_routing_messages() {
  port::set_message_sink(nullptr);
}

void enter_request() {
  serving_request = true;
  if (keep_pending && pending_count.load(std::memory_order_relaxed) > 0)
    log_pending();
}

void leave_request() {
  serving_request = false;
}

}  // namespace tallowcask::phpext
