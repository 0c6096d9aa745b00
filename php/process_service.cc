#include "process_service.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "SAPI.h"
#include "php_tallowcask.h"
#include "process_model.h"

namespace tallowcask::phpext {
namespace {

// PHP's command line runs one script and ends: its reads reclaim their own share, instead of
// starting a thread only to stop it at the script's end. Servers reclaim with a thread.
Reclaiming reclaiming_for(const char* sapi) {
  const bool one_script =
      sapi != nullptr && (std::strcmp(sapi, "cli") == 0 || std::strcmp(sapi, "phpdbg") == 0);
  return one_script ? Reclaiming::kOnRequests : Reclaiming::kInBackground;
}

ServiceOptions service_options() {
  return ServiceOptions{IdRules::kPhp,
                        MissingSession::kReadsEmpty,
                        StampFrom::kClock,
                        system_clock(),
                        Persistence::kShared,
                        Lifetimes::kEnforced,
                        true,
                        reclaiming_for(sapi_module.name)};
}

enum StartState : int { kIdle, kStarting, kStarted };

// One save_path's service. path and service are written before the entry is published (see
// published) and never change after; state says whether the service is started.
struct Entry {
  char* path = nullptr;  // malloc'd; "" for no save_path
  SessionService* service = nullptr;
  std::atomic<int> state{kIdle};
};

// More save_paths than this in one process is a configuration no host needs (a process serves
// one pool, or the virtual hosts of one Apache).
constexpr int kMaxStores = 16;
Entry entries[kMaxStores];
std::atomic<int> published{0};  // entries[0, published) are set
std::mutex append_mutex;        // held to append an entry: a lookup and two pointer stores

thread_local SessionService* request_service = nullptr;

// How long a request waits for another thread that is starting its store. A start reads no
// file, so this is only reached when the machine has stopped the starting thread for seconds.
constexpr auto kStartWait = std::chrono::seconds(10);

Entry* find(const char* path) {
  const int count = published.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) {
    if (std::strcmp(entries[i].path, path) == 0)
      return &entries[i];
  }
  return nullptr;
}

// The entry of `path`, appended when there is none: allocated before the mutex is taken, and
// given back after it when another thread appended the same path first.
Entry* entry_for(const char* path) {
  if (Entry* found = find(path))
    return found;
  char* copy = strdup(path);
  SessionService* service =
      copy != nullptr ? new (std::nothrow) SessionService(service_options()) : nullptr;
  if (service == nullptr) {
    std::free(copy);
    php_error_docref(nullptr, E_WARNING,
                     "tallowcask: out of memory setting up the session store; the session is "
                     "not started");
    return nullptr;
  }
  Entry* entry = nullptr;
  {
    std::lock_guard<std::mutex> guard(append_mutex);
    entry = find(path);
    const int count = published.load(std::memory_order_relaxed);
    if (entry == nullptr && count < kMaxStores) {
      entries[count].path = copy;
      entries[count].service = service;
      published.store(count + 1, std::memory_order_release);
      entry = &entries[count];
      copy = nullptr;
      service = nullptr;
    }
  }
  std::free(copy);
  delete service;
  if (entry == nullptr)
    php_error_docref(nullptr, E_WARNING,
                     "tallowcask: this process already serves %d stores, each named by another "
                     "tallowcask.save_path, and serves no more: the session is not started; give "
                     "fewer virtual hosts a save_path of their own",
                     kMaxStores);
  return entry;
}

JournalOptions journal_options() {
  JournalOptions options;
  parse_fsync_policy(TALLOWCASK_G(fsync), &options.fsync);
  return options;
}

// Starts the entry's service with this request's settings. Runs on one thread at a time (the
// one that moved its state to kStarting).
bool start_now(Entry* entry) {
  entry->service->set_limits(
      ServiceLimits{TALLOWCASK_G(max_memory), TALLOWCASK_G(max_session_size)});
  // Without a save_path, the processes of this pool still share one store (never saved).
  const std::string unsaved = entry->path[0] == '\0' ? pool_store_path(sapi_module.name) : "";
  if (entry->service->start(entry->path, journal_options(), unsaved.c_str()) == 0)
    return true;
  php_error_docref(nullptr, E_WARNING,
                   "tallowcask: the session store could not be started (the line above says "
                   "why); the session is not started");
  return false;
}

bool start_once(Entry* entry) {
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  for (;;) {
    int seen = kIdle;
    if (entry->state.compare_exchange_strong(seen, kStarting, std::memory_order_acquire)) {
      const bool started = start_now(entry);
      entry->state.store(started ? kStarted : kIdle, std::memory_order_release);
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

// What a thread outside a request is given: a service never started, holding nothing.
SessionService& idle_service() {
  static SessionService* service = new SessionService(service_options());
  return *service;
}

}  // namespace

// Never destroyed: sessions live until the process ends.
SessionService& process_service() {
  SessionService* service = request_service;
  return service != nullptr ? *service : idle_service();
}

bool ensure_started() {
  const char* path = TALLOWCASK_G(save_path) != nullptr ? TALLOWCASK_G(save_path) : "";
  Entry* entry = entry_for(path);
  if (entry == nullptr)
    return false;
  if (entry->state.load(std::memory_order_acquire) != kStarted && !start_once(entry))
    return false;
  request_service = entry->service;
  return true;
}

void forget_request_service() {
  request_service = nullptr;
}

void stop_process_services() {
  const int count = published.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) {
    if (entries[i].state.load(std::memory_order_acquire) != kStarted)
      continue;
    entries[i].service->stop();
    entries[i].state.store(kIdle, std::memory_order_release);
  }
}

}  // namespace tallowcask::phpext
