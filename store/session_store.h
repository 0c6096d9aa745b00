// SessionStore: the process-wide store of all sessions, split into 16 shards, each a
// reader-writer lock and a ShardTable.
//
// Thread rules: fetch, contains, put, touch and erase may be called from any number of threads
// at once. Readers hold their shard's lock shared, writers exclusive; a thread holds at most one
// shard lock at a time. Hashing, allocation and copying happen outside the lock, and records are
// released after unlocking. Walkers (the expiry sweep, the dump writer) take a shard's lock
// exclusive with lock_exclusive() and use the shard's table directly while holding it.
//
// A host creates one store per process (create) and never tears it down. Tests may create and
// destroy as many as they like.
#pragma once

#include <cstdint>

#include "port/rw_lock.h"
#include "store/request_allocator.h"
#include "store/session_key.h"
#include "store/session_record.h"
#include "store/shard_table.h"

namespace tallowcask {

struct SessionStore {
  ShardTable** tables = nullptr;  // kShardCount tables; null until create()
  port::RwLock* locks = nullptr;  // kShardCount locks; shard i uses locks[i]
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
// with the outputs untouched when the key is not stored.
int fetch(SessionStore* store, const char* key, const RequestAllocator& allocator, char** out,
          int32_t* out_length);

// Whether `key` is stored, without copying anything.
bool contains(SessionStore* store, const char* key);

// Stores a copy of `length` bytes under `key`, replacing any earlier value. Returns 0, or -1 when
// the entry could not be stored (the earlier value then stays).
int put(SessionStore* store, const char* key, const char* bytes, int32_t length, int64_t stamp);

// Like put, but when the stored bytes already equal `bytes` only the stamp is refreshed and
// nothing is copied.
int touch(SessionStore* store, const char* key, const char* bytes, int32_t length, int64_t stamp);

// Removes `key`. Returns 0 whether or not it was stored.
int erase(SessionStore* store, const char* key);

}  // namespace tallowcask
