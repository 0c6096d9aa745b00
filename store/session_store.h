// SessionStore: the process-wide store of all sessions, split into 16 shards (shard_of picks
// one from an id's first character). Each shard is split again into kStripes stripes by the
// key's table hash, each a reader-writer lock, a StripeTable and its figures, so that ids a
// client chooses (which may all fall into one shard) still spread over many locks, while which
// shard an id belongs to, and the dump's order of shards, stay as they are.
//
// Thread rules: every public call may be made from any number of threads at once. A call holds
// at most one stripe lock at a time, always through a scoped guard: readers hold it shared,
// writers exclusive. Under a lock the store does table lookups and updates only: hashing,
// allocation, copying and releasing records happen outside it, and nothing under it can throw,
// bail out or block on anything but the lock. The reference-counting contract of the records
// is stated in store/session_record.h.
//
// Walkers (the expiry sweep and step, eviction, the dump writer, tools) reach the tables only
// through read_shard / write_shard (every stripe of a shard, one after the other) and
// read_stripe / write_stripe, which hold the stripe's lock for the length of the callback. A
// callback may look at and change the table and the records' stamps, and must do nothing that
// can throw, allocate, bail out, block or touch a file; whatever needs that is collected there
// (into memory allocated beforehand) and done after the call returns. snapshot_shard is that
// pattern for writers of the dump.
//
// Lifetimes: the read side (fetch, contains, touch) takes the oldest stamp a session may carry
// and still be served. An older session is expired: it reads as absent and is removed when
// found so. kNoExpiry serves every session whatever its age.
//
// Memory: the store counts the heap bytes it holds (store_figures.h). With a cap set, a put that
// would go over it first removes expired sessions, then evicts sessions with the oldest stamps
// of a sample (never the one being written, at most kMaxEvictionsPerPut of them), and fails
// with kStoreFull when that is not enough. The cap holds exactly for one writer at a time;
// writers racing on other stripes may each overshoot it by their own session until the next put.
//
// A host keeps one store for the life of the process and never destroys it; tests make and
// destroy as many as they like. Constructing a store allocates nothing and cannot fail.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

#include "port/rw_lock.h"
#include "port/thread_annotations.h"
#include "store/evicted_keys.h"
#include "store/fetch_hold.h"
#include "store/request_allocator.h"
#include "store/session_key.h"
#include "store/session_record.h"
#include "store/stripe_table.h"
#include "store/store_figures.h"
#include "store/table_hash.h"

namespace tallowcask {

inline constexpr int64_t kNoExpiry = std::numeric_limits<int64_t>::min();

// put's result when the session cannot be stored without going over the memory cap.
inline constexpr int kStoreFull = -2;

// Enough for a few large sessions' room, and never the whole store at once.
inline constexpr int32_t kMaxEvictionsPerPut = 256;

// Stripes per shard, and in the whole store.
// 16: stripe_of takes the table hash's bits above those the table uses.
inline constexpr int32_t kStripes = 1 << (32 - StripeTable::kOwnHashBits);
inline constexpr int32_t kStripeCount = kShardCount * kStripes;

// Heap bytes one session takes, as the heap charges them: its record with key and bytes.
int64_t session_bytes(const SessionRecord* record);

// One stored session as a snapshot saw it: a record with a reference taken for the snapshot,
// and its stamp as it was then (touch may change the record's own stamp later).
struct SnapshotEntry {
  const SessionRecord* record;
  int64_t stamp;
};

// The records of one shard, each with a reference held, collected by snapshot_shard. Its array
// lives on the process heap and is kept for the next shard; the destructor (or clear) drops the
// references, with no lock held. Belongs to one thread.
class ShardSnapshot {
 public:
  ShardSnapshot() = default;
  ~ShardSnapshot();
  ShardSnapshot(const ShardSnapshot&) = delete;
  ShardSnapshot& operator=(const ShardSnapshot&) = delete;

  uint32_t size() const { return size_; }
  const SnapshotEntry& operator[](uint32_t i) const { return entries_[i]; }
  const SnapshotEntry* begin() const { return entries_; }
  const SnapshotEntry* end() const { return entries_ + size_; }

  // Drops every reference; the array stays for reuse.
  void clear();

 private:
  friend class SessionStore;
  friend class SharedStore;  // fills snapshots with private copies of the shared records
  bool reserve(uint32_t capacity);  // false when the process heap refused

  SnapshotEntry* entries_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
};

// What touch did: only refreshed the stamp of the stored bytes (restamped, with the stamp they
// had), or stored the bytes as put does.
struct TouchOutcome {
  bool restamped = false;
  int64_t previous_stamp = 0;
};

// What add_if_absent did with the record it was given.
enum class AddResult { kAdded, kAlreadyStored, kNoRoom };

class SessionStore {
 public:
  SessionStore() noexcept;
  ~SessionStore();  // drops the table's reference on every stored record; no other thread may
                    // be using the store
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // Copies the session stored under `key` (NUL-terminated) into memory from `allocator`:
  // returns 0 with *out and *out_length set (an empty NUL-terminated string for a zero-length
  // value), or -1 with the outputs untouched when the key is not stored or its stamp is older
  // than `oldest_kept` (an expired session, which this call removes). The allocator is called
  // with no lock held. A host whose allocator may jump out of the call passes `hold`
  // (store/fetch_hold.h), where the record's reference waits while the allocator runs.
  int fetch(const char* key, const RequestAllocator& allocator, char** out, int32_t* out_length,
            int64_t oldest_kept = kNoExpiry, FetchHold* hold = nullptr);

  // Whether `key` is stored and not expired, without copying anything; an expired session found
  // is removed.
  bool contains(const char* key, int64_t oldest_kept = kNoExpiry);

  // Stores a copy of `length` bytes under `key`, replacing any earlier value. Returns 0; -1 when
  // the process heap could not supply the record, kStoreFull when the memory cap could not be
  // met (the earlier value stays in both cases). `oldest_kept` says which sessions count as
  // expired when room has to be made; the keys of sessions evicted to make it go to `evicted`
  // when given (also when the call then fails).
  int put(const char* key, const char* bytes, int32_t length, int64_t stamp,
          int64_t oldest_kept = kNoExpiry, EvictedKeys* evicted = nullptr);

  // Like put, but when the stored session is not expired and its bytes already equal `bytes`
  // only the stamp is refreshed and nothing is copied. An expired session is never refreshed:
  // the bytes are stored anew, as by put. `outcome`, when given, says which it did.
  int touch(const char* key, const char* bytes, int32_t length, int64_t stamp,
            int64_t oldest_kept = kNoExpiry, TouchOutcome* outcome = nullptr,
            EvictedKeys* evicted = nullptr);

  // Removes `key`. Returns 0 whether or not it was stored.
  int erase(const char* key);

  // The record stored under `key` with a reference taken for the caller (who drops it with
  // release_record, with no lock held), or null, also for a session older than `oldest_kept`
  // (which this call leaves stored). For callers that compare bytes themselves.
  SessionRecord* retain(const char* key, int64_t oldest_kept = kNoExpiry);

  // Gives the session under `key` (of `length` bytes) the stamp `stamp`, provided the record
  // stored is `expected` (null: whichever is stored). Returns whether it did; *previous (when
  // not null) receives the stamp it had.
  bool restamp(const char* key, uint32_t length, const SessionRecord* expected, int64_t stamp,
               int64_t* previous = nullptr);

  // The key's bytes and table hash, for records built outside the store (the dump loader).
  KeyView key_view(const char* key, uint32_t length) const;

  // Stores `record` (built with allocate_record) unless its key is already stored; on
  // kAlreadyStored, and on kNoRoom (the heap refused the table a larger group array), the
  // caller still owns the record.
  AddResult add_if_absent(SessionRecord* record);

  // Takes `record` out again, if add_if_absent stored it and it is still the one stored under
  // its key, and drops the table's reference on it: a loader's undo of what it stored after a
  // bad record. Nothing when another record is stored under the key.
  void take_back(SessionRecord* record);

  // Which of its shard's kStripes stripes a key of table hash `hash` belongs to: a loader that
  // gives each thread stripes of its own stores without two threads taking one lock.
  static int32_t stripe_in_shard(uint32_t hash) {
    return static_cast<int32_t>(hash >> StripeTable::kOwnHashBits);
  }

  // Grows the tables of `shard` to hold `sessions` sessions without growing again, for a
  // loader that knows how many are coming. Only ever grows; stops quietly when the heap
  // refuses (the tables then grow as sessions arrive).
  void reserve(int32_t shard, uint64_t sessions);

  // Fills `out` with every record of `shard`, each with a reference taken, stripe by stripe
  // under each stripe's shared lock, so writers wait only while references are taken. Returns 0,
  // or -1 when the process heap could not supply the array (out is then empty).
  int snapshot_shard(int32_t shard, ShardSnapshot* out);

  // Calls fn(const StripeTable&) for each stripe of `shard` in turn with its lock held shared,
  // or fn(StripeTable&) with it held exclusive (the stripe's figures are brought up to date
  // before it is released). See the walkers' rules above.
  template <typename Fn>
  void read_shard(int32_t shard, Fn&& fn) const {
    for (int32_t i = shard * kStripes; i < (shard + 1) * kStripes; ++i)
      read_stripe(i, fn);
  }
  template <typename Fn>
  void write_shard(int32_t shard, Fn&& fn) {
    for (int32_t i = shard * kStripes; i < (shard + 1) * kStripes; ++i)
      write_stripe(i, fn);
  }

  // The same for one stripe, 0 to kStripeCount - 1 (the stripes of shard s are s * kStripes
  // to s * kStripes + kStripes - 1).
  template <typename Fn>
  void read_stripe(int32_t stripe, Fn&& fn) const {
    const Stripe& s = stripes_[stripe];
    port::SharedLock hold(s.lock);
    fn(static_cast<const StripeTable&>(s.table));
  }
  template <typename Fn>
  void write_stripe(int32_t stripe, Fn&& fn) {
    Stripe& s = stripes_[stripe];
    port::ExclusiveLock hold(s.lock);
    fn(s.table);
    publish(s);
  }

  // The stripe's StripeTable::oldest_stamp_bound as of its last exclusive hold, read without a
  // lock: a stripe whose bound is not expired holds no expired session.
  int64_t oldest_stamp_bound(int32_t stripe) const {
    return stripes_[stripe].figures.oldest_stamp.load(std::memory_order_relaxed);
  }

  // Counts sessions a walker removed as expired, or evicted to stay under the cap.
  void count_expired(int32_t stripe, int64_t sessions);
  void count_evicted(int32_t stripe, int64_t sessions);

  // Sets the memory cap in bytes (0: none). Sessions already stored stay; the cap is met by the
  // puts that follow.
  void set_max_bytes(int64_t max_bytes);
  int64_t max_bytes() const { return max_bytes_.load(std::memory_order_relaxed); }

  // The heap bytes held now (sessions and tables), and those of the tables alone; read without
  // locks from the shards' figures.
  int64_t heap_bytes() const;
  int64_t table_bytes() const;

  // The store's figures now.
  StoreFigures read_figures() const;

  // The number of sessions stored, shard by shard under each lock in turn.
  uint64_t size() const;

 private:
  // The table starts a cache line of its own: every write changes it, and the lock's last line
  // (its writer flag) is read by every reader.
  struct Stripe {
    mutable port::RwLock lock;
    alignas(64) StripeTable table GUARDED_BY(lock);
    bool growing GUARDED_BY(lock) = false;  // a writer is allocating a larger group array
    StripeFigures figures;  // written under the exclusive lock (counts: atomically), read freely
  };

  // Everything about a key that can be worked out before taking a lock.
  struct KeyRef {
    KeyView view;
    int32_t stripe;
  };
  KeyRef key_ref(const char* key) const;
  static int32_t stripe_of(int32_t shard, uint32_t hash) {
    return shard * kStripes + stripe_in_shard(hash);
  }

  SessionRecord* acquire(const KeyRef& key, int64_t oldest_kept, bool* found_expired);
  SessionRecord* acquire_live(const KeyRef& key, int64_t oldest_kept);
  void remove_if_expired(const KeyRef& key, int64_t oldest_kept);
  struct PutBytes {
    int64_t added;
    int64_t replaced;
  };
  PutBytes put_bytes(const KeyRef& key, const SessionRecord* fresh) const;
  void prefetch_home(const KeyRef& key) const NO_THREAD_SAFETY_ANALYSIS;  // no lock: a hint
  int put_key(const KeyRef& key, const char* bytes, int32_t length, int64_t stamp,
              int64_t oldest_kept, EvictedKeys* evicted);
  uint32_t wanted_growth(Stripe& s) REQUIRES(s.lock);
  bool grow(int32_t stripe, uint32_t buckets);
  bool make_table_room(int32_t stripe, uint32_t growth);
  static void publish(Stripe& s) REQUIRES(s.lock);

  TableHashKey hash_key_;
  std::atomic<int64_t> max_bytes_{0};  // the memory cap; 0 for none
  Stripe stripes_[kStripeCount];
};

}  // namespace tallowcask
