// SessionStore: the process-wide store of all sessions, split into 16 shards, each a
// reader-writer lock and a ShardTable.
//
// Thread rules: fetch, contains, put, touch and erase may be called from any number of threads
// at once. Readers hold their shard's lock shared, writers exclusive; a thread holds at most one
// shard lock at a time. Hashing, allocation and copying happen outside the lock, and records are
// released after unlocking. Walkers (the expiry sweep, the dump writer) take a shard's lock
// exclusive with lock_exclusive() and use the shard's table directly while holding it.
//
// Lifetimes: the read side (fetch, contains, touch) takes the oldest stamp a session may carry
// and still be served. An older session is expired: it reads as absent and is removed when
// found so. kNoExpiry serves every session whatever its age.
//
// Memory: the store counts the heap bytes it holds (store_figures.h). With a cap set, a put that
// would go over it first removes expired sessions, then evicts the sessions with the oldest
// stamps (never the one being written, at most kMaxEvictionsPerPut of them), and fails with
// kStoreFull when that is not enough. The cap holds exactly for one writer at a time; writers
// racing on other shards may each overshoot it by their own session until the next put.
//
// A host creates one store per process (create) and never tears it down. Tests may create and
// destroy as many as they like.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

#include "port/rw_lock.h"
#include "store/request_allocator.h"
#include "store/session_key.h"
#include "store/session_record.h"
#include "store/shard_table.h"
#include "store/store_figures.h"

namespace tallowcask {

inline constexpr int64_t kNoExpiry = std::numeric_limits<int64_t>::min();

// put's result when the session cannot be stored without going over the memory cap.
inline constexpr int kStoreFull = -2;

// Enough for a few large sessions' room, and never the whole store at once.
inline constexpr int32_t kMaxEvictionsPerPut = 256;

struct SessionStore {
  ShardTable** tables = nullptr;      // kShardCount tables; null until create()
  port::RwLock* locks = nullptr;      // kShardCount locks; shard i uses locks[i]
  ShardFigures* figures = nullptr;    // kShardCount; shard i's, guarded for writing by locks[i]
  std::atomic<int64_t> max_bytes{0};  // the memory cap; 0 for none
};

// Builds the 16 tables and the 16 locks.
void create(SessionStore* store);

// Frees the tables, the locks and the table's reference on every stored record. Hosts never
// call it (the store lives as long as the process); tests use it to start afresh. No other
// thread may be using the store.
void destroy(SessionStore* store);

// Whether create() has run for this store.
inline bool exists(const SessionStore& store) {
  return store.tables != nullptr;
}

void lock_shared(SessionStore* store, int32_t shard);
void unlock_shared(SessionStore* store, int32_t shard);
void lock_exclusive(SessionStore* store, int32_t shard);
void unlock_exclusive(SessionStore* store, int32_t shard);

// Copies the session stored under `key` (NUL-terminated) into memory from `allocator`: returns 0
// with *out and *out_length set (an empty NUL-terminated string for a zero-length value), or -1
// with the outputs untouched when the key is not stored or its stamp is older than
// `oldest_kept` (an expired session, which this call removes).
int fetch(SessionStore* store, const char* key, const RequestAllocator& allocator, char** out,
          int32_t* out_length, int64_t oldest_kept = kNoExpiry);

// Whether `key` is stored and not expired, without copying anything; an expired session found
// is removed.
bool contains(SessionStore* store, const char* key, int64_t oldest_kept = kNoExpiry);

// Stores a copy of `length` bytes under `key`, replacing any earlier value. Returns 0; -1 when
// the entry could not be allocated, kStoreFull when the memory cap could not be met (the earlier
// value stays in both cases). `oldest_kept` says which sessions count as expired when room has
// to be made.
int put(SessionStore* store, const char* key, const char* bytes, int32_t length, int64_t stamp,
        int64_t oldest_kept = kNoExpiry);

// Like put, but when the stored session is not expired and its bytes already equal `bytes`
// only the stamp is refreshed and nothing is copied. An expired session is never refreshed: the
// bytes are stored anew, as by put.
int touch(SessionStore* store, const char* key, const char* bytes, int32_t length, int64_t stamp,
          int64_t oldest_kept = kNoExpiry);

// Sets the memory cap in bytes (0: none). Sessions already stored stay; the cap is met by the
// puts that follow.
void set_max_bytes(SessionStore* store, int64_t max_bytes);

// The store's figures now.
StoreFigures read_figures(SessionStore* store);

// Heap bytes one session takes: its table entry with the key, its record and its data.
int64_t session_bytes(uint32_t key_length, const SessionRecord* record);

// Removes `key`. Returns 0 whether or not it was stored.
int erase(SessionStore* store, const char* key);

}  // namespace tallowcask
