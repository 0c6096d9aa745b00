// SessionService: what both modules serve their host's session calls with. One process store,
// the dump file that carries it across restarts, the id rules and the stamp policy, behind one
// entry point per session call. Each module is only the adapter from its host's calling
// convention (argument types, result codes, messages) to these calls; what a host asks for
// differently is chosen once, in ServiceOptions.
//
// Thread rules: start() and stop() run on one thread while no request is being served (module
// start-up and shutdown). Between them, read, write, touch, destroy, gc, validate, lock and unlock
// may be called from any number of request threads at once: they share nothing but the store, the
// session lock table, the journal and the reclaimer, each of which does its own locking. A
// RequestAllocator handed to a call belongs to the calling request's thread.
//
// Extending it: a new policy goes in ServiceOptions (with the default the PHP 8.2 extension
// wants), state that lives as long as the process goes in SessionService's members, and each
// session call keeps one entry point here, so that both modules take a feature by calling it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>

#include <mutex>

#include "journal/journal_options.h"
#include "journal/journal_writer.h"
#include "service/process_locks.h"
#include "service/session_id.h"
#include "service/session_lock_table.h"
#include "store/reclaimer.h"
#include "store/request_allocator.h"
#include "store/session_store.h"

namespace tallowcask {
class SharedStore;
}

namespace tallowcask {

// The clock the expiry sweep compares stamps with (and that stamps come from under
// StampFrom::kClock): seconds since the Unix epoch. Tests hand in one they set.
struct ServiceClock {
  int64_t (*now)(void* context);
  void* context;
};

// The system's calendar clock (port/clock.h).
ServiceClock system_clock();

// What a read of an id that is not stored yields.
enum class MissingSession {
  kFails,       // Outcome::kNotStored, outputs untouched (the PHP 5.6-style host's convention)
  kReadsEmpty,  // an empty session: kDone with an empty string (PHP 8's session extension)
};

// Where a write's stamp comes from.
enum class StampFrom {
  kRequestStart,  // the start of the writing request, as the host gives it: a long request
                  // stamps its session with its start
  kClock,         // the service's clock at the time of the write
};

// How the sessions outlive the process.
enum class Persistence {
  // start() fills the store from the dump, stop() saves the whole store to it: sessions survive
  // a clean restart (the PHP 5.6-style module).
  kDumpAtStop,
  // One store for every process serving from the same dump path: a shared mapping beside the
  // dump (shared_store/shared_store.h), opened at the first session call of each process, never
  // at start(), and filled from the dump and journal by the first process after a boot. Every
  // change is appended to the journal by the call that made it (journal/journal_writer.h);
  // stop() syncs and writes no dump. A session's lock holds across the processes too
  // (service/process_locks.h). Without a dump path nothing is written: the store is the one
  // start() is given to share with the other processes of a pool (never filled or journaled),
  // or else shared only with the processes this one forks after its first session call. A
  // process that uses no session touches no file.
  kShared,
};

// What a session's lifetime means outside gc. Either way a call given no lifetime (kAnyAge)
// serves every session.
enum class Lifetimes {
  kOnlyByGc,  // a session stays until gc removes it, whatever its age (the PHP 5.6-style host)
  kEnforced,  // a session older than the lifetime a call is given is absent: read empty, not
              // valid, never refreshed, removed when found so; and reads reclaim expired
              // sessions of other ids as `reclaiming` says, so none needs gc
};

// Who removes the expired sessions that reads find no reason to look at, under kEnforced.
enum class Reclaiming {
  // A thread of the process (store/reclaimer.h): a read only notes its lifetime's cutoff, and
  // pays for no removal. Where no thread can be started, reads take steps instead.
  kInBackground,
  // Each read takes one bounded step itself (expire_step in store/reclaim.h): for a process that
  // runs one script, where a thread would be started only to be stopped again.
  kOnRequests,
};

// A lifetime for calls that are given none: every session is live.
inline constexpr int64_t kAnyAge = std::numeric_limits<int64_t>::max();

struct ServiceOptions {
  IdRules id_rules = IdRules::kPhp;
  MissingSession missing = MissingSession::kReadsEmpty;
  StampFrom stamp_from = StampFrom::kRequestStart;
  ServiceClock clock = system_clock();
  Persistence persistence = Persistence::kDumpAtStop;
  Lifetimes lifetimes = Lifetimes::kEnforced;
  // Whether start() says at once, on standard error, when the dump could not be saved where it
  // is asked for (its folder missing or not writable, or the path a folder), instead of leaving
  // that to the first save at shutdown.
  bool check_dump_path = true;
  Reclaiming reclaiming = Reclaiming::kInBackground;
};

// Bounds an operator sets on what the store holds; 0 for none.
struct ServiceLimits {
  int64_t max_memory = 0;        // heap bytes of the whole store (store_figures.h)
  int64_t max_session_size = 0;  // bytes of one session's data
};

// What a session call did. Only kDone is success.
enum class Outcome {
  kDone,
  kNotStored,     // read under MissingSession::kFails: no session has this id
  kInvalidId,     // the id breaks the id rules: nothing was looked up or stored
  kTooLarge,      // the value is longer than a session can hold (2^31 - 1 bytes): nothing stored
  kRefused,       // the store could not take the value; the earlier value stays
  kLockTimedOut,  // lock: another request held the session for the whole wait
  kNoMemory,      // lock: the lock's entry could not be allocated
  kOverSessionLimit,  // the value is longer than max_session_size: nothing stored
  kStoreFull,    // the value would not fit under max_memory, even after removing expired sessions
                 // and evicting the oldest: nothing stored, the earlier value stays
  kNotDurable,   // the change is made in the store, but the journal did not take it: it is
                 // not safe from a crash of the machine (said, with the reason, once per run)
  kUnavailable,  // the shared store could not be opened (said why): nothing was done
};

// The store's figures with the service's own: what start() loaded and how the last save went.
struct ServiceFigures {
  StoreFigures store;
  int64_t loaded = 0;     // sessions loaded from the dump by start()
  int64_t last_save = 0;  // when the last save finished, seconds since the epoch; 0: never
  bool last_save_ok = false;
  int32_t processes = 1;  // the processes that map the store now, this one included
};

// The host's result code for an outcome: 0 for kDone, -1 for anything else.
inline int result_code(Outcome outcome) {
  return outcome == Outcome::kDone ? 0 : -1;
}

// A session id as the host hands it over: `length` bytes, followed by a NUL.
struct SessionId {
  const char* bytes;
  size_t length;
};

class SessionService {
 public:
  explicit SessionService(const ServiceOptions& options = {}) : options_(options) {}
  SessionService(const SessionService&) = delete;
  SessionService& operator=(const SessionService&) = delete;
  // Hosts never destroy theirs (sessions live until the process ends); tests do.
  ~SessionService();

  // Brings the service up for a host's start-up: keeps `dump_path` (null or "" for none) for
  // stop() and, at the first start in this process, fills the store from that file. A later
  // start (the module started again in the same process) keeps every session and loads nothing:
  // the store is newer than the dump saved from it. A dump that cannot be read whole ("Invalid
  // session file") leaves what was read before the damage and does not fail the start. Returns 0,
  // or -1 with a message on standard error when the service could not be brought up.
  //
  // Under Persistence::kShared nothing is read here: `journal` says how the journal is kept,
  // and the first session call of the process opens (and, after a boot, fills) the store.
  // Without a dump path, `unsaved_store` (null or "" for none) names the store a host's pool of
  // processes shares, PATH.store with its locks in PATH.lock: never filled, journaled or saved,
  // in a folder that must be this user's alone (port/pool_store.h; refused, the session calls
  // fail until it is put right). Without either, the store is shared only with the processes this
  // one forks.
  int start(const char* dump_path, const JournalOptions& journal = {},
            const char* unsaved_store = nullptr);

  // Stops the reclaimer's thread, if one runs, then writes the store to the dump path given to
  // start(), if any. Returns 0, or -1 when it could not be saved (the writer has said why). The
  // store stays as it is: a later start() serves it.
  // Under Persistence::kShared: syncs what this process appended and stops its journal threads
  // instead; the store stays for the other processes. -1 when the last sync failed.
  int stop();

  // `max_lifetime` (seconds) is what the host hands each call; under Lifetimes::kEnforced a
  // session stamped longer ago than that counts as not stored. kAnyAge for none.

  // Copies the session `id` into memory from `memory`: kDone with *out and *out_length set (an
  // empty string for an empty value, or for a missing session under kReadsEmpty); kNotStored
  // (under kFails) or kInvalidId with the outputs untouched. Under kEnforced it then has
  // expired sessions reclaimed as options().reclaiming says. `hold` is for a host whose
  // allocator may jump out of the call (see SessionStore::fetch).
  Outcome read(SessionId id, const RequestAllocator& memory, char** out, int32_t* out_length,
               int64_t max_lifetime = kAnyAge, FetchHold* hold = nullptr);

  // Stores `length` bytes under `id`, stamped as options().stamp_from says, `request_time`
  // being the start of the writing request (seconds since the Unix epoch, as the host has it).
  // Under the limits, a value over max_session_size is kOverSessionLimit and one that cannot fit
  // under max_memory kStoreFull; the earlier value stays.
  Outcome write(SessionId id, const char* bytes, size_t length, double request_time,
                int64_t max_lifetime = kAnyAge);

  // As write, but when the stored bytes already equal `bytes` only the stamp is refreshed; an
  // expired session is never refreshed, it is stored anew.
  Outcome touch(SessionId id, const char* bytes, size_t length, double request_time,
                int64_t max_lifetime = kAnyAge);

  // Removes the session `id`. kDone whether or not it was stored; an id the rules refuse cannot
  // have been stored, so it too is kDone. Under kShared it is kDone only once the destroy is on
  // the disk (unless the policy is kNever); kNotDurable when it could not be made so (the
  // session is gone from the store, for every process, but may come back after a crash of the
  // machine).
  Outcome destroy(SessionId id);

  // Removes every session whose stamp lies more than `max_lifetime` seconds before the clock's
  // now (a lifetime beyond 32 bits is clamped to them). Returns the number removed.
  int64_t gc(int64_t max_lifetime);

  // Whether `id` passes the id rules and is stored (and, under kEnforced, not expired).
  bool validate(SessionId id, int64_t max_lifetime = kAnyAge);

  // Sets the operator's bounds; call before requests are served (module start-up).
  void set_limits(const ServiceLimits& limits);
  const ServiceLimits& limits() const { return limits_; }

  // The figures now (under the journal the store is filled first, as for a session call). Safe
  // from any thread.
  ServiceFigures figures();

  // Takes the lock of session `id`, so that the requests for one session take turns from reading
  // it to writing it back (see service/session_lock_table.h): waits at most `wait_ms`
  // milliseconds, behind those that came first. kDone with *held set; otherwise *held is null
  // and nothing is held: kInvalidId, kLockTimedOut or kNoMemory. A host that locks keeps track
  // of the one lock each request holds and hands it to unlock() when the request is done with
  // the session, whichever way it ends.
  Outcome lock(SessionId id, int64_t wait_ms, SessionLock** held);
  void unlock(SessionLock* held);
  // Whether `held` is the lock of `id`.
  static bool holds(const SessionLock* held, SessionId id) {
    return SessionLockTable::is_for(held, id.bytes, id.length);
  }
  const SessionLockTable& locks() const { return locks_; }

  const ServiceOptions& options() const { return options_; }
  // The dump path kept by start(), or null.
  const char* dump_path() const { return dump_path_; }
  // The unsaved store's path given to start() (without ".store"), or null.
  const char* unsaved_store() const { return unsaved_store_; }
  // The process's own store (Persistence::kDumpAtStop).
  SessionStore* store() { return &store_; }
  // Under kShared, once a session call opened it: the shared store, and its journal writer
  // (null without a dump path); else null.
  SharedStore* shared_store() { return shared_; }
  JournalWriter* journal() { return writer_; }
  const Reclaimer& reclaimer() const { return reclaimer_; }

 private:
  bool accepts(SessionId id) const;
  // Under kShared: opens the shared store at the first call of the process (filling it after a
  // boot); false when it could not be, said once a second at most. Every session call passes
  // here first.
  bool ready();
  bool open_shared();
  bool start_unsaved(const char* path);
  bool unsaved_folder_usable();
  Outcome shared_value(SessionId id, const char* bytes, int32_t size, int64_t stamp, int64_t oldest,
                       bool touch);
  void shared_reclaim(int64_t oldest_kept);
  void note_deaths();
  int64_t stamp_for(double request_time) const;
  int64_t oldest_kept(int64_t max_lifetime) const;
  Outcome check_value(size_t length) const;
  // write (touch false) and touch.
  Outcome store_value(SessionId id, const char* bytes, size_t length, double request_time,
                      int64_t max_lifetime, bool touch);
  void record_save(bool ok);
  void settle();
  void reclaim(int64_t oldest_kept);

  const ServiceOptions options_;
  SessionStore store_;
  SessionLockTable locks_;
  bool started_ = false;           // start() has filled the store (it is never filled again)
  bool dump_refused_ = false;      // start() refused the dump's folder: no store is kept there
  char* dump_path_ = nullptr;      // process heap, owned
  char* unsaved_store_ = nullptr;  // process heap, owned; only without a dump path
  bool unsaved_refused_ = false;   // its folder was refused (and said so) in this process
  ServiceLimits limits_;
  std::atomic<int64_t> loaded_{0};  // sessions the fill at start-up (or first use) loaded
  std::atomic<int64_t> last_save_{0};
  std::atomic<bool> last_save_ok_{false};
  Reclaimer reclaimer_{&store_, nullptr, nullptr};

  // kShared: set once by the first session call of the process (under open_mutex_, which only
  // orders that one opening), read freely after shared_ready_.
  JournalOptions journal_options_;
  std::mutex open_mutex_;
  std::atomic<bool> shared_ready_{false};
  int64_t next_open_try_us_ = 0;     // under open_mutex_
  SharedStore* shared_ = nullptr;    // owned
  JournalWriter* writer_ = nullptr;  // owned; null without a dump path
  ProcessLocks process_locks_;
  std::atomic<int64_t> next_reclaim_us_{0};
  std::atomic<int64_t> deaths_seen_{0};  // the store's count of reaped processes, last looked at
};

}  // namespace tallowcask
