#include "service/session_service.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "dump/session_dump.h"
#include "journal/journal_replay.h"
#include "port/clock.h"
#include "port/heap.h"
#include "port/message.h"
#include "port/pool_store.h"
#include "port/save_destination.h"
#include "service/shared_fill.h"
#include "service/stamp.h"
#include "shared_store/shared_store.h"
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

// A shared store may take this much when no tallowcask.max_memory is set: a file mapping that
// grows on demand up to it, so an install that is never tuned still has a bound and the machine
// keeps its memory for PHP itself (the store's pages are the page cache's, written back to the
// save folder's disk).
constexpr int64_t kDefaultSharedBytes = int64_t{512} << 20;

// In a server, at most this often a process takes a step of removing expired sessions from the
// shared store, whatever the rate of reads (microseconds); a step looks at kReclaimStripes of
// its stripes, so a whole round takes a third of a second of reads.
constexpr int64_t kReclaimIntervalUs = 10000;
constexpr int32_t kReclaimStripes = 8;

// After a process died, the next compaction is asked for at most this often (seconds): a dead
// process may have changed the store without appending the change, and a new dump holds it;
// until then a crash of the machine (not of a process) may lose that one change.
constexpr int64_t kDeathCompactionSeconds = 300;

int shared_snapshot(void* store, int32_t shard, ShardSnapshot* out) {
  return static_cast<SharedStore*>(store)->snapshot_shard(shard, out);
}

}  // namespace

ServiceClock system_clock() {
  return {&read_system_clock, nullptr};
}

SessionService::~SessionService() {
  reclaimer_.stop();
  delete writer_;
  delete shared_;
  port::heap_free(dump_path_);
  port::heap_free(unsaved_store_);
}

int SessionService::start(const char* dump_path, const JournalOptions& journal,
                          const char* unsaved_store) {
  port::heap_free(dump_path_);
  dump_path_ = nullptr;
  port::heap_free(unsaved_store_);
  unsaved_store_ = nullptr;
  unsaved_refused_ = false;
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
  // A folder others may write is refused: the session calls fail rather than serve changes
  // that someone else could stall or switch off.
  if (dump_path_ != nullptr && options_.check_dump_path && !report_dump_path(dump_path_))
    dump_refused_ = true;
  if (options_.persistence == Persistence::kShared) {
    if (dump_path_ == nullptr && names_a_file(unsaved_store) && !start_unsaved(unsaved_store))
      return -1;
    // A start after a stop in the same process keeps the store it opened.
    if (!started_)
      journal_options_ = journal;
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

// Keeps the unsaved store's path; its folder is made or checked when the store is opened.
bool SessionService::start_unsaved(const char* path) {
  unsaved_store_ = copy_path(path);
  if (unsaved_store_ != nullptr)
    return true;
  port::print_message(
      "tallowcask: out of memory at start-up keeping the store's path; the module does not "
      "start\n");
  return false;
}

// Makes (or checks) the unsaved store's folder: one another user could reach is refused, said
// once per process, and tried again at the next open, so that a folder put right is used.
bool SessionService::unsaved_folder_usable() {
  std::string folder(unsaved_store_);
  const size_t slash = folder.rfind('/');
  folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
  std::string error;
  if (port::ensure_private_folder(folder.c_str(), &error))
    return true;
  if (!unsaved_refused_)
    port::print_message("%s", error.c_str());
  unsaved_refused_ = true;
  return false;
}

int SessionService::stop() {
  reclaimer_.stop();
  if (options_.persistence == Persistence::kShared)
    return writer_ != nullptr && shared_ready_.load(std::memory_order_acquire) ? writer_->stop()
                                                                               : 0;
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

// Under kShared the figures open the store first (they are to say what it holds), and the dump
// is written by the journal's compactions, so the last of them is the last save.
ServiceFigures SessionService::figures() {
  ServiceFigures figures;
  if (options_.persistence == Persistence::kShared) {
    if (ready()) {
      figures.store = shared_->read_figures();
      figures.store.max_memory = shared_->max_bytes() - SharedStore::header_bytes();
      figures.processes = shared_->processes();
    }
    if (writer_ != nullptr) {
      figures.last_save = writer_->shared()->last_compaction.load(std::memory_order_relaxed);
      figures.last_save_ok = writer_->shared()->last_compaction_ok.load(std::memory_order_relaxed);
    }
    figures.loaded = loaded_.load(std::memory_order_relaxed);
  } else {
    figures.loaded = loaded_.load(std::memory_order_relaxed);
    figures.store = store_.read_figures();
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
  const int64_t evicted = settle_after_load(&store_, nullptr);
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

bool SessionService::ready() {
  if (options_.persistence != Persistence::kShared)
    return true;
  if (shared_ready_.load(std::memory_order_acquire))
    return true;
  // The process's first session call opens the store; the others of that moment wait for it.
  std::lock_guard<std::mutex> opening(open_mutex_);
  if (shared_ready_.load(std::memory_order_acquire))
    return true;
  const int64_t now = port::steady_us();
  if (now < next_open_try_us_)
    return false;
  if (open_shared()) {
    shared_ready_.store(true, std::memory_order_release);
    return true;
  }
  next_open_try_us_ = now + 1000000;
  return false;
}

// Opens (and after a boot fills) the store beside the dump; without a dump, the pool's unsaved
// store, or else an anonymous one.
static_assert(sizeof(JournalShared) <= SharedStore::kJournalAreaBytes,
              "the journal's shared state must fit the area the store keeps for it");

bool SessionService::open_shared() {
  SharedStoreOptions options;
  // tallowcask.max_memory bounds the sessions and their tables, as in a store of the process's
  // own; the mapping holds its header besides.
  options.max_bytes = SharedStore::header_bytes() +
                      (limits_.max_memory > 0 ? limits_.max_memory : kDefaultSharedBytes);
  std::string error;
  if (dump_path_ == nullptr && unsaved_store_ != nullptr) {
    // The pool's own store: nothing to fill it from and nothing to journal it to, so a fresh
    // one starts empty; the session's lock holds across the pool's processes as with a dump.
    if (!unsaved_folder_usable())
      return false;
    const std::string path = std::string(unsaved_store_) + ".store";
    SharedOpen how = SharedOpen::kAttached;
    shared_ = SharedStore::open(path.c_str(), options, &how, &error);
    if (shared_ != nullptr) {
      if (how == SharedOpen::kFresh)
        shared_->filled();
      process_locks_.set_path(lock_path(unsaved_store_));
    }
  } else if (dump_path_ == nullptr) {
    shared_ = SharedStore::anonymous(options, &error);
  } else if (char reason[128];
             dump_refused_ || port::check_save_destination(dump_path_, reason, sizeof reason) ==
                                  port::Destination::kIsFolder) {
    // Nothing beside it could be kept where the dump is to be (start() has said so): the
    // session calls fail rather than answer changes that are never saved.
    return false;
  } else {
    const std::string path = std::string(dump_path_) + ".store";
    SharedOpen how = SharedOpen::kAttached;
    shared_ = SharedStore::open(path.c_str(), options, &how, &error);
    if (shared_ != nullptr) {
      auto* journal = static_cast<JournalShared*>(shared_->journal_area());
      if (how == SharedOpen::kFresh) {
        SharedFill fill;
        fill_shared_store(shared_, dump_path_, journal, &fill);
        loaded_.store(fill.sessions + fill.evicted, std::memory_order_relaxed);
        shared_->filled();
      }
      writer_ = new (std::nothrow) JournalWriter(
          dump_path_, journal, DumpSource{&shared_snapshot, shared_}, journal_options_);
      if (writer_ == nullptr) {
        delete shared_;
        shared_ = nullptr;
        error = "tallowcask: out of memory setting up the journal; session calls fail";
      }
      process_locks_.set_path(lock_path(dump_path_));
      deaths_seen_.store(shared_->stats().processes_reaped, std::memory_order_relaxed);
    }
  }
  if (shared_ == nullptr) {
    port::print_message(
        "%s", error.empty() ? "tallowcask: the shared store could not be opened" : error.c_str());
    return false;
  }
  return true;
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
  if (!ready())
    return Outcome::kUnavailable;
  const int64_t oldest = oldest_kept(max_lifetime);
  int rc;
  if (shared_ != nullptr) {
    rc =
        shared_->fetch(id.bytes, static_cast<uint32_t>(id.length), memory, out, out_length, oldest);
    if (oldest != kNoExpiry)
      shared_reclaim(oldest);
  } else {
    rc = store_.fetch(id.bytes, memory, out, out_length, oldest, hold);
    if (oldest != kNoExpiry)
      reclaim(oldest);
  }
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

Outcome SessionService::store_value(SessionId id, const char* bytes, size_t length,
                                    double request_time, int64_t max_lifetime, bool touch) {
  if (!accepts(id))
    return Outcome::kInvalidId;
  if (const Outcome checked = check_value(length); checked != Outcome::kDone)
    return checked;
  if (!ready())
    return Outcome::kUnavailable;
  const auto size = static_cast<int32_t>(length);
  const int64_t stamp = stamp_for(request_time);
  const int64_t oldest = oldest_kept(max_lifetime);
  if (shared_ != nullptr)
    return shared_value(id, bytes, size, stamp, oldest, touch);
  return stored(touch ? store_.touch(id.bytes, bytes, size, stamp, oldest)
                      : store_.put(id.bytes, bytes, size, stamp, oldest));
}

// The change is made in the shared store first, then appended: what is answered is what every
// process serves, and a failed append says the change is not safe from a crash of the machine.
Outcome SessionService::shared_value(SessionId id, const char* bytes, int32_t size, int64_t stamp,
                                     int64_t oldest, bool touch) {
  const auto key_length = static_cast<uint32_t>(id.length);
  EvictedKeys evicted;
  TouchOutcome touched;
  const int rc =
      touch ? shared_->touch(id.bytes, key_length, bytes, size, stamp, oldest, &touched, &evicted)
            : shared_->put(id.bytes, key_length, bytes, size, stamp, oldest, &evicted);
  if (writer_ == nullptr)
    return stored(rc);
  int journaled = writer_->evicted(evicted);
  if (rc != 0)
    return stored(rc);
  journaled |= touched.restamped ? writer_->restamp(id.bytes, key_length, stamp)
                                 : writer_->write(id.bytes, key_length, bytes, size, stamp);
  return journaled == 0 ? Outcome::kDone : Outcome::kNotDurable;
}

// Under kShared a destroy returns once it is on the disk: a session its user logged out of must
// not come back after a crash. It is gone from the store for every process either way.
Outcome SessionService::destroy(SessionId id) {
  if (!accepts(id))
    return Outcome::kDone;
  if (!ready())
    return Outcome::kUnavailable;
  if (shared_ == nullptr) {
    store_.erase(id.bytes);
    return Outcome::kDone;
  }
  const auto key_length = static_cast<uint32_t>(id.length);
  shared_->erase(id.bytes, key_length);
  if (writer_ != nullptr && writer_->destroy(id.bytes, key_length) != 0)
    return Outcome::kNotDurable;
  return Outcome::kDone;
}

void SessionService::reclaim(int64_t oldest_kept) {
  if (options_.reclaiming == Reclaiming::kInBackground && reclaimer_.note(oldest_kept))
    return;
  expire_step(&store_, oldest_kept);
}

// One step of the shared store's expiry at most every kReclaimIntervalUs in a process, taken by
// the read that finds the interval over; what it removed is journaled as a sweep would be, so
// that a cold start does not load it again.
void SessionService::shared_reclaim(int64_t oldest_kept) {
  // Under PHP's command line each read takes its step: a script runs only a few.
  if (options_.reclaiming == Reclaiming::kInBackground) {
    const int64_t now = port::steady_us();
    int64_t due = next_reclaim_us_.load(std::memory_order_relaxed);
    if (now < due || !next_reclaim_us_.compare_exchange_strong(due, now + kReclaimIntervalUs,
                                                               std::memory_order_relaxed))
      return;
  }
  if (shared_->expire_step(oldest_kept, kReclaimStripes) > 0 && writer_ != nullptr)
    writer_->expired(oldest_kept);
  note_deaths();
}

// A process that died may have made a change in the store it never appended, or left a record
// cut short in the journal: once the store has given back a dead process's slots, the next
// compaction writes every session to a new dump, so the files hold what the store holds.
void SessionService::note_deaths() {
  if (writer_ == nullptr)
    return;
  const int64_t reaped = shared_->stats().processes_reaped;
  if (reaped == deaths_seen_.exchange(reaped, std::memory_order_relaxed))
    return;
  auto* journal = static_cast<JournalShared*>(shared_->journal_area());
  const int64_t now = port::now_seconds();
  int64_t due = journal->next_death_compaction.load(std::memory_order_relaxed);
  if (now < due || !journal->next_death_compaction.compare_exchange_strong(
                       due, now + kDeathCompactionSeconds, std::memory_order_relaxed))
    return;
  journal->wants_compaction.store(1, std::memory_order_release);
}

int64_t SessionService::gc(int64_t max_lifetime) {
  if (!ready())
    return 0;
  const int64_t now = options_.clock.now(options_.clock.context);
  const int32_t lifetime = lifetime_of(max_lifetime);
  if (shared_ == nullptr)
    return expire_at(&store_, lifetime, now);
  const int64_t removed = shared_->expire_all(now - lifetime);
  if (removed > 0 && writer_ != nullptr)
    writer_->expired(now - lifetime);
  return removed;
}

bool SessionService::validate(SessionId id, int64_t max_lifetime) {
  if (!accepts(id) || !ready())
    return false;
  if (shared_ != nullptr)
    return shared_->contains(id.bytes, static_cast<uint32_t>(id.length), oldest_kept(max_lifetime));
  return store_.contains(id.bytes, oldest_kept(max_lifetime));
}

// The lock of this process first (requests of one process take turns in arrival order), then,
// under kShared with a dump path, the session's byte of the lock file, within what is left of
// the wait.
Outcome SessionService::lock(SessionId id, int64_t wait_ms, SessionLock** held) {
  *held = nullptr;
  if (!accepts(id))
    return Outcome::kInvalidId;
  const int64_t deadline = port::steady_us() + (wait_ms > 0 ? wait_ms * 1000 : 0);
  switch (locks_.lock(id.bytes, id.length, wait_ms, held)) {
    case LockResult::kLocked:
      break;
    case LockResult::kTimedOut:
      return Outcome::kLockTimedOut;
    case LockResult::kNoMemory:
      return Outcome::kNoMemory;
  }
  if (!ready()) {
    locks_.unlock(*held);
    *held = nullptr;
    return Outcome::kUnavailable;
  }
  if (!process_locks_.enabled())
    return Outcome::kDone;
  const int rc = process_locks_.lock(SessionLockTable::lock_hash(*held), deadline);
  if (rc == 0)
    return Outcome::kDone;
  locks_.unlock(*held);
  *held = nullptr;
  return rc == 1 ? Outcome::kLockTimedOut : Outcome::kUnavailable;
}

void SessionService::unlock(SessionLock* held) {
  if (held == nullptr)
    return;
  if (process_locks_.enabled())
    process_locks_.unlock(SessionLockTable::lock_hash(held));
  locks_.unlock(held);
}

}  // namespace tallowcask
