#include "process_service.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "SAPI.h"
#include "php_tallowcask.h"

namespace tallowcask::phpext {
namespace {

// PHP's command line runs one script and ends: its reads reclaim their own share, instead of
// starting a thread only to stop it at the script's end. Servers reclaim with a thread.
Reclaiming reclaiming_for(const char* sapi) {
  const bool one_script =
      sapi != nullptr && (std::strcmp(sapi, "cli") == 0 || std::strcmp(sapi, "phpdbg") == 0);
  return one_script ? Reclaiming::kOnRequests : Reclaiming::kInBackground;
}

enum StartState : int { kIdle, kStarting, kStarted };
std::atomic<int> start_state{kIdle};
// The tallowcask.save_path the service was started with (malloc'd, never null once started):
// written by the starting thread before it publishes kStarted, read after seeing it.
char* started_save_path = nullptr;

// How long a request waits for another thread that is starting the service. A start reads no
// file, so this is only reached when the machine has stopped the starting thread for seconds.
constexpr auto kStartWait = std::chrono::seconds(10);

const char* setting_text(const char* value) {
  return value == nullptr ? "" : value;
}

JournalOptions journal_options() {
  JournalOptions options;
  parse_fsync_policy(TALLOWCASK_G(fsync), &options.fsync);
  return options;
}

// Starts the service with this thread's settings. Runs on one thread at a time (the one that
// moved start_state to kStarting).
bool start_now() {
  char* path = strdup(setting_text(TALLOWCASK_G(save_path)));
  if (path == nullptr) {
    php_error_docref(nullptr, E_WARNING,
                     "tallowcask: out of memory starting the session store; the session is not "
                     "started");
    return false;
  }
  SessionService& service = process_service();
  service.set_limits(ServiceLimits{TALLOWCASK_G(max_memory), TALLOWCASK_G(max_session_size)});
  if (service.start(path, journal_options()) != 0) {
    std::free(path);
    php_error_docref(nullptr, E_WARNING,
                     "tallowcask: the session store could not be started (the line above says "
                     "why); the session is not started");
    return false;
  }
  std::free(started_save_path);
  started_save_path = path;
  return true;
}

bool start_once() {
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  for (;;) {
    int seen = kIdle;
    if (start_state.compare_exchange_strong(seen, kStarting, std::memory_order_acquire)) {
      const bool started = start_now();
      start_state.store(started ? kStarted : kIdle, std::memory_order_release);
      return started;
    }
    if (seen == kStarted)
      return true;
    if (std::chrono::steady_clock::now() >= deadline)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  php_error_docref(nullptr, E_WARNING,
                   "tallowcask: another thread of this process was still starting the session "
                   "store after 10 s; the session is not started; if the machine is not "
                   "overloaded, report this as a bug");
  return false;
}

}  // namespace

// Never destroyed: sessions live until the process ends.
SessionService& process_service() {
  static SessionService* service = new SessionService(ServiceOptions{
      IdRules::kPhp, MissingSession::kReadsEmpty, StampFrom::kClock, system_clock(),
      Persistence::kJournal, Lifetimes::kEnforced, true, reclaiming_for(sapi_module.name)});
  return *service;
}

bool ensure_started() {
  if (start_state.load(std::memory_order_acquire) != kStarted && !start_once())
    return false;
  const char* wanted = setting_text(TALLOWCASK_G(save_path));
  if (std::strcmp(wanted, started_save_path) == 0)
    return true;
  php_error_docref(nullptr, E_WARNING,
                   "tallowcask: this process serves the sessions of tallowcask.save_path \"%s\", "
                   "the one of the first request it served; this request's is \"%s\" (a "
                   "php_admin_value of another virtual host or pool?). A process serves one "
                   "store, so the session is not started: give each virtual host its own "
                   "php-fpm pool, or one tallowcask.save_path to all",
                   started_save_path, wanted);
  return false;
}

void stop_process_service() {
  if (start_state.load(std::memory_order_acquire) != kStarted)
    return;
  process_service().stop();
  start_state.store(kIdle, std::memory_order_release);
}

}  // namespace tallowcask::phpext
