// SessionLockTable: one exclusive lock per session id, so that the requests for one session take
// their turns from reading it to writing it back, while requests for other sessions never wait
// for each other.
//
// A lock exists only while someone holds it or waits for it: the first lock() of an id makes its
// entry, the last unlock() with nobody waiting frees it. Memory follows the number of sessions
// locked at this moment, never the number ever locked, and a destroyed session leaves nothing.
//
// Waiting is in arrival order: unlock() hands the lock straight to the longest waiter and wakes
// that one thread only; a newcomer never overtakes a waiter. Waiters sleep on a condition
// variable of their own (no polling, no spinning) for at most the time they asked for.
//
// Thread rules: every call is safe from any thread at any time. A held lock (SessionLock*) may be
// unlocked from any thread, once; the table must outlive every lock taken from it. The lock is
// not recursive: a thread that locks an id it already holds waits for itself until its time runs
// out, so a caller keeps track of what it holds.
//
// Lock order: the table is split into shards, each guarded by a mutex of its own that is held
// only for a lookup, an insertion or a removal in its short list, or to hand a lock over; nothing
// is allocated, freed, or waited for under it except the condition-variable wait that releases
// it, and no other lock is ever taken while it is held. A session lock, by contrast, is held for
// a whole request and is taken before the store's stripe locks, which are taken and released
// inside it. A caller holds at most one session lock at a time (it releases the one it holds
// before taking another), so session locks cannot deadlock each other.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "port/mutex.h"
#include "port/thread_annotations.h"

namespace tallowcask {

// One locked session id: its entry in the table. Opaque to callers.
struct SessionLock;

// What the table has seen. `held` and `waiting` are of this moment; the counts are since the
// table was made.
struct LockFigures {
  size_t held = 0;         // ids locked now
  size_t waiting = 0;      // lock() calls waiting now
  uint64_t waited = 0;     // lock() calls that found the id held and queued
  uint64_t timed_out = 0;  // of those, the ones whose wait ran out
};

enum class LockResult {
  kLocked,    // the caller holds the lock
  kTimedOut,  // someone else held it for the whole wait
  kNoMemory,  // the entry could not be allocated: nothing is held
};

class SessionLockTable {
 public:
  SessionLockTable() = default;
  SessionLockTable(const SessionLockTable&) = delete;
  SessionLockTable& operator=(const SessionLockTable&) = delete;
  // Frees entries still in the table; nobody may be waiting.
  ~SessionLockTable();

  // Takes the lock of the `length` bytes at `key`, waiting at most `wait_ms` milliseconds (0 or
  // less: not at all) for whoever holds it and those queued before. On kLocked, *held is the
  // lock to hand to unlock(); otherwise it is null and nothing is held.
  LockResult lock(const char* key, size_t length, int64_t wait_ms, SessionLock** held);

  // Gives up a lock lock() returned: the next waiter gets it, or, when nobody waits, its entry is
  // freed. Null is ignored.
  void unlock(SessionLock* held);

  // Whether `held` is the lock of the `length` bytes at `key`.
  static bool is_for(const SessionLock* held, const char* key, size_t length);
  // The 64-bit hash of the id `held` locks: the same in every process and every build.
  static uint64_t lock_hash(const SessionLock* held);

  // How many ids are locked now (each counted once), and how many lock() calls are waiting.
  // Figures of a moment: they may have changed by the time the caller looks.
  size_t entries() const;
  size_t waiting() const;
  LockFigures figures() const;

 private:
  static constexpr size_t kShards = 64;

  // The queues of an entry and its waiters are guarded by its shard's mutex as well.
  struct alignas(64) Shard {
    mutable port::Mutex mutex;
    SessionLock* head GUARDED_BY(mutex) = nullptr;  // the entries of this shard, unordered
    size_t count GUARDED_BY(mutex) = 0;             // their number
    size_t waiting GUARDED_BY(mutex) = 0;           // threads queued on them
  };

  static SessionLock* find(const Shard& shard, uint64_t hash, const char* key, size_t length)
      REQUIRES(shard.mutex);
  static void unlink(Shard& shard, SessionLock* entry) REQUIRES(shard.mutex);
  // Queues the caller behind `entry`'s holder and those before it, and sleeps until the lock is
  // handed to it (kLocked) or `wait_ms` has passed (kTimedOut, out of the queue again).
  LockResult wait_turn(Shard& shard, SessionLock* entry, int64_t wait_ms) REQUIRES(shard.mutex);

  Shard shards_[kShards];
  std::atomic<uint64_t> waited_{0};  // counted on the waiting path only
  std::atomic<uint64_t> timed_out_{0};
};

}  // namespace tallowcask
