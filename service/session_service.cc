#include "service/session_service.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "dump/session_dump.h"
#include "port/clock.h"
#include "port/heap.h"
#include "port/message.h"
#include "port/save_destination.h"
#include "service/stamp.h"
#include "store/expire.h"
#include "store/reclaim.h"

namespace tallowcask {
namespace {

int64_t read_system_clock(void*) {
  return port::now_seconds();
}

bool names_a_file(const char* path) {
  return path != nullptr && path[0] != '\0';
}

// Says what stands in the way of saving to `path`, if anything. False when the folder is one
// this process must not keep its files in at all (persistence stays off).
bool report_dump_path(const char* path) {
  char reason[128];
  switch (port::check_save_destination(path, reason, sizeof reason)) {
    case port::Destination::kUsable:
      return true;
    case port::Destination::kFolderShared:
      port::print_message(
          "tallowcask: the folder of tallowcask.save_path %s may be written by other users "
          "(%s): any of them could plant or hold the files kept beside the dump and stall or "
          "switch off persistence, so the sessions will not be saved; give the files a folder "
          "only the server's user may write (chmod go-w on it, or a folder of its own)\n",
          path, reason);
      return false;
    case port::Destination::kFolderMissing:
      port::print_message(
          "tallowcask: the folder of tallowcask.save_path %s does not exist (%s): the "
          "sessions will not be saved; create the folder or set another path\n",
          path, reason);
      return true;
    case port::Destination::kFolderUnwritable:
      port::print_message(
          "tallowcask: this server may not create files in the folder of "
          "tallowcask.save_path %s (%s): the sessions will not be saved; "
          "let the server's user write there or set another path\n",
          path, reason);
      return true;
    case port::Destination::kIsFolder:
      port::print_message(
          "tallowcask: tallowcask.save_path %s is a folder, not a file: the sessions "
          "will not be saved; name a file, such as %s/sessions.dump\n",
          path, path);
      return true;
  }
  return true;
}

// A copy of `path` on the process heap, or null when the heap refused it.
char* copy_path(const char* path) {
  const size_t size = std::strlen(path) + 1;
  char* copy = static_cast<char*>(port::heap_alloc(size));
  if (copy != nullptr)
    std::memcpy(copy, path, size);
  return copy;
}

int32_t lifetime_of(int64_t max_lifetime) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(max_lifetime > kMax   ? kMax
                              : max_lifetime < kMin ? kMin
                                                    : max_lifetime);
}

constexpr size_t kLargestValue = static_cast<size_t>(std::numeric_limits<int32_t>::max());

// The outcome of a put or touch.
Outcome stored(int rc) {
  return rc == 0 ? Outcome::kDone : rc == kStoreFull ? Outcome::kStoreFull : Outcome::kRefused;
}

}  // namespace

ServiceClock system_clock() {
  return {&read_system_clock, nullptr};
}

SessionService::~SessionService() {
  reclaimer_.stop();
  delete journal_;
  port::heap_free(dump_path_);
}

int SessionService::start(const char* dump_path, const JournalOptions& journal) {
  port::heap_free(dump_path_);
  dump_path_ = nullptr;
  if (names_a_file(dump_path)) {
    // Resolved once: a script's chdir() cannot make the save use another file than the load.
    // When the current folder has no name to give (removed, or a parent not searchable), the
    // path is kept as given: that is no reason not to start.
    char* resolved = resolve_save_path(dump_path);
    dump_path_ = copy_path(resolved != nullptr ? resolved : dump_path);
    std::free(resolved);
    if (dump_path_ == nullptr) {
      port::print_message(
          "tallowcask: out of memory at start-up keeping the dump path; sessions would "
          "not be saved, so the module does not start\n");
      return -1;
    }
  }
  if (dump_path_ != nullptr && options_.check_dump_path && !report_dump_path(dump_path_)) {
    port::heap_free(dump_path_);
    dump_path_ = nullptr;
  }
  if (options_.persistence == Persistence::kJournal) {
    // A start after a stop in the same process keeps the journal, its position and its store.
    if (journal_ == nullptr && dump_path_ != nullptr) {
      journal_ = new (std::nothrow) Journal(&store_, dump_path_, journal);
      if (journal_ == nullptr) {
        port::print_message(
            "tallowcask: out of memory at start-up setting up the journal; sessions "
            "would not be saved, so the module does not start\n");
        return -1;
      }
    }
    started_ = true;
    return 0;
  }
  if (started_)
    return 0;
  started_ = true;
  if (dump_path_ != nullptr) {
    load_dump(&store_, dump_path_);
    settle();
  }
  return 0;
}

int SessionService::stop() {
  reclaimer_.stop();
  if (options_.persistence == Persistence::kJournal) {
    if (journal_ != nullptr)
      journal_->drain();
    return 0;
  }
  if (dump_path_ == nullptr)
    return 0;
  const int rc = save_dump(&store_, dump_path_);
  record_save(rc == 0);
  return rc;
}

void SessionService::record_save(bool ok) {
  last_save_ok_.store(ok, std::memory_order_relaxed);
  last_save_.store(options_.clock.now(options_.clock.context), std::memory_order_release);
}

void SessionService::set_limits(const ServiceLimits& limits) {
  limits_ = limits;
  store_.set_max_bytes(limits_.max_memory);
}

// Under the journal the figures fill the store first (they are to say what it holds), and the
// dump is written by its compactions, so the last of them is the last save.
ServiceFigures SessionService::figures() {
  ready(false);
  ServiceFigures figures;
  figures.store = store_.read_figures();
  figures.loaded = loaded_.load(std::memory_order_relaxed);
  if (journal_ != nullptr) {
    const JournalStats stats = journal_->stats();
    figures.last_save = stats.last_compaction;
    figures.last_save_ok = stats.last_compaction_ok;
  } else {
    figures.last_save = last_save_.load(std::memory_order_acquire);
    figures.last_save_ok = last_save_ok_.load(std::memory_order_relaxed);
  }
  return figures;
}

// The oldest stamp a live session may carry: now - max_lifetime, saturating.
int64_t SessionService::oldest_kept(int64_t max_lifetime) const {
  if (options_.lifetimes != Lifetimes::kEnforced || max_lifetime == kAnyAge)
    return kNoExpiry;
  const int64_t now = options_.clock.now(options_.clock.context);
  int64_t oldest = 0;
  if (__builtin_sub_overflow(now, max_lifetime, &oldest))
    return max_lifetime > 0 ? kNoExpiry : std::numeric_limits<int64_t>::max();
  return oldest;
}

Outcome SessionService::check_value(size_t length) const {
  if (length > kLargestValue)
    return Outcome::kTooLarge;
  if (limits_.max_session_size > 0 && length > static_cast<uint64_t>(limits_.max_session_size))
    return Outcome::kOverSessionLimit;
  return Outcome::kDone;
}

// After the fill: the store brought under its cap; what was loaded is noted, and what the cap
// left out is said.
void SessionService::settle() {
  EvictedKeys keys;
  const int64_t evicted = settle_after_load(&store_, journal_ != nullptr ? &keys : nullptr);
  if (journal_ != nullptr)
    journal_->evicted(keys);
  const int64_t sessions = store_.read_figures().sessions;
  loaded_.store(sessions + evicted, std::memory_order_relaxed);
  if (evicted > 0) {
    port::print_message(
        "tallowcask: the sessions of %s take more than tallowcask.max_memory (%lld bytes): the "
        "%lld written longest ago were evicted, %lld are served; raise the setting to keep them",
        dump_path_, static_cast<long long>(store_.max_bytes()), static_cast<long long>(evicted),
        static_cast<long long>(sessions));
  }
}

// The first call to find the journal unfilled fills the store; one of the callers then settles
// it (stamp order, counts) and notes what was loaded.
void SessionService::ready(bool follow) {
  if (journal_ == nullptr)
    return;
  if (!journal_->filled()) {
    journal_->fill();
    if (!settled_.exchange(true))
      settle();
  } else if (follow) {
    journal_->catch_up();
  }
}

bool SessionService::accepts(SessionId id) const {
  return valid_id(options_.id_rules, id.bytes, id.length);
}

int64_t SessionService::stamp_for(double request_time) const {
  if (options_.stamp_from == StampFrom::kClock)
    return options_.clock.now(options_.clock.context);
  return stamp_of(request_time);
}

Outcome SessionService::read(SessionId id, const RequestAllocator& memory, char** out,
                             int32_t* out_length, int64_t max_lifetime, FetchHold* hold) {
  if (!accepts(id))
    return Outcome::kInvalidId;
  ready(true);
  const int64_t oldest = oldest_kept(max_lifetime);
  const int rc = store_.fetch(id.bytes, memory, out, out_length, oldest, hold);
  if (oldest != kNoExpiry)
    reclaim(oldest);
  if (rc == 0)
    return Outcome::kDone;
  if (options_.missing == MissingSession::kFails)
    return Outcome::kNotStored;
  *out = memory.empty_string(memory.context);
  *out_length = 0;
  return Outcome::kDone;
}

Outcome SessionService::write(SessionId id, const char* bytes, size_t length, double request_time,
                              int64_t max_lifetime) {
  return store_value(id, bytes, length, request_time, max_lifetime, false);
}

Outcome SessionService::touch(SessionId id, const char* bytes, size_t length, double request_time,
                              int64_t max_lifetime) {
  return store_value(id, bytes, length, request_time, max_lifetime, true);
}

// A touch compares with the stored bytes, so it takes in what other processes changed first, as
// a read does; a write replaces whatever is stored.
Outcome SessionService::store_value(SessionId id, const char* bytes, size_t length,
                                    double request_time, int64_t max_lifetime, bool touch) {
  if (!accepts(id))
    return Outcome::kInvalidId;
  if (const Outcome checked = check_value(length); checked != Outcome::kDone)
    return checked;
  ready(touch);
  const auto size = static_cast<int32_t>(length);
  const int64_t stamp = stamp_for(request_time);
  const int64_t oldest = oldest_kept(max_lifetime);
  if (journal_ != nullptr)
    return stored(touch ? journal_->touch(id.bytes, bytes, size, stamp, oldest)
                        : journal_->write(id.bytes, bytes, size, stamp, oldest));
  return stored(touch ? store_.touch(id.bytes, bytes, size, stamp, oldest)
                      : store_.put(id.bytes, bytes, size, stamp, oldest));
}

// Under the journal a destroy returns once it is on the disk: a session its user logged out of
// must not come back after a crash. When the disk could not take it, the session is gone from
// this process all the same, but the log-out is not answered as done (kNotDurable): a restart
// could bring the session back, and the host says so (the journal has said why).
Outcome SessionService::destroy(SessionId id) {
  if (!accepts(id))
    return Outcome::kDone;
  ready(false);
  if (journal_ != nullptr)
    return journal_->destroy(id.bytes) == 0 ? Outcome::kDone : Outcome::kNotDurable;
  store_.erase(id.bytes);
  return Outcome::kDone;
}

// What a step or the reclaimer removed is journaled as a sweep would be, so that a restart does
// not load it again.
void SessionService::reclaim(int64_t oldest_kept) {
  if (options_.reclaiming == Reclaiming::kInBackground && reclaimer_.note(oldest_kept))
    return;
  if (expire_step(&store_, oldest_kept) > 0 && journal_ != nullptr)
    journal_->expired(oldest_kept);
}

// On the reclaimer's thread, with no lock held. The journal is set up by start(), before any
// read can start the thread, and deleted only after the thread is stopped.
void SessionService::journal_expired(void* self, int64_t oldest_kept) {
  auto* service = static_cast<SessionService*>(self);
  if (service->journal_ != nullptr)
    service->journal_->expired(oldest_kept);
}

int64_t SessionService::gc(int64_t max_lifetime) {
  ready(true);
  const int64_t now = options_.clock.now(options_.clock.context);
  const int32_t lifetime = lifetime_of(max_lifetime);
  const int64_t removed = expire_at(&store_, lifetime, now);
  if (removed > 0 && journal_ != nullptr)
    journal_->expired(now - lifetime);
  return removed;
}

bool SessionService::validate(SessionId id, int64_t max_lifetime) {
  if (!accepts(id))
    return false;
  ready(true);
  return store_.contains(id.bytes, oldest_kept(max_lifetime));
}

Outcome SessionService::lock(SessionId id, int64_t wait_ms, SessionLock** held) {
  *held = nullptr;
  if (!accepts(id))
    return Outcome::kInvalidId;
  switch (locks_.lock(id.bytes, id.length, wait_ms, held)) {
    case LockResult::kLocked:
      return Outcome::kDone;
    case LockResult::kTimedOut:
      return Outcome::kLockTimedOut;
    case LockResult::kNoMemory:
      break;
  }
  return Outcome::kNoMemory;
}

void SessionService::unlock(SessionLock* held) {
  locks_.unlock(held);
}

}  // namespace tallowcask
