#include "store/session_store.h"

#include <cstring>

#include "port/atomic.h"

namespace tallowcask {
namespace {

// Everything about a key that can be worked out before taking a lock.
struct KeyRef {
  const char* bytes;
  uint32_t length;
  uint32_t hash;
  int32_t shard;
};

KeyRef key_ref(const char* key) {
  const auto length = static_cast<uint32_t>(std::strlen(key));
  return {key, length, key_hash(key, length), shard_of(key)};
}

// Looks the key up under the shared lock and returns the record with a reference taken for the
// caller, or null.
SessionRecord* acquire(SessionStore* store, const KeyRef& key) {
  store->locks[key.shard].lock_shared();
  SessionRecord* record = store->tables[key.shard]->find(key.bytes, key.length, key.hash);
  if (record != nullptr)
    port::atomic_increment(&record->refs);
  store->locks[key.shard].unlock_shared();
  return record;
}

int put_key(SessionStore* store, const KeyRef& key, const char* bytes, int32_t length,
            int64_t stamp) {
  SessionRecord* fresh = new_record(bytes, length, stamp);
  if (fresh == nullptr)
    return -1;
  SessionRecord* old = nullptr;
  store->locks[key.shard].lock_exclusive();
  const int rc =
      store->tables[key.shard]->add_or_update(key.bytes, key.length, key.hash, fresh, &old);
  store->locks[key.shard].unlock_exclusive();
  if (rc != 0) {
    release_record(fresh);
    return -1;
  }
  if (old != nullptr)
    release_record(old);
  return 0;
}

bool holds_bytes(const SessionRecord* record, const char* bytes, int32_t length) {
  return record->length == length &&
         (length == 0 || std::memcmp(record->data, bytes, static_cast<size_t>(length)) == 0);
}

}  // namespace

void create(SessionStore* store) {
  auto** tables = new ShardTable*[kShardCount]();
  for (int32_t i = 0; i < kShardCount; ++i)
    tables[i] = new ShardTable;
  store->locks = new port::RwLock[kShardCount];
  store->tables = tables;
}

void destroy(SessionStore* store) {
  for (int32_t i = 0; i < kShardCount; ++i) {
    ShardTable* table = store->tables[i];
    for (auto pos = table->first(); !ShardTable::at_end(pos); pos = ShardTable::next(pos)) {
      if (SessionRecord* record = ShardTable::value_at(pos))
        release_record(record);
    }
    delete table;
  }
  delete[] store->tables;
  delete[] store->locks;
  store->tables = nullptr;
  store->locks = nullptr;
}

void lock_shared(SessionStore* store, int32_t shard) {
  store->locks[shard].lock_shared();
}
void unlock_shared(SessionStore* store, int32_t shard) {
  store->locks[shard].unlock_shared();
}
void lock_exclusive(SessionStore* store, int32_t shard) {
  store->locks[shard].lock_exclusive();
}
void unlock_exclusive(SessionStore* store, int32_t shard) {
  store->locks[shard].unlock_exclusive();
}

int fetch(SessionStore* store, const char* key, const RequestAllocator& allocator, char** out,
          int32_t* out_length) {
  SessionRecord* record = acquire(store, key_ref(key));
  if (record == nullptr)
    return -1;
  char* copy;
  if (record->length != 0) {
    copy = static_cast<char*>(allocator.allocate(allocator.context, record->length));
    std::memcpy(copy, record->data, static_cast<size_t>(record->length));
  } else {
    copy = allocator.empty_string(allocator.context);
  }
  *out = copy;
  *out_length = record->length;
  release_record(record);
  return 0;
}

bool contains(SessionStore* store, const char* key) {
  const KeyRef ref = key_ref(key);
  store->locks[ref.shard].lock_shared();
  const bool found = store->tables[ref.shard]->find(ref.bytes, ref.length, ref.hash) != nullptr;
  store->locks[ref.shard].unlock_shared();
  return found;
}

int put(SessionStore* store, const char* key, const char* bytes, int32_t length, int64_t stamp) {
  return put_key(store, key_ref(key), bytes, length, stamp);
}

// The comparison runs outside any lock, on a record we hold a reference to. The stamp is then
// refreshed only if that very record is still the one stored; otherwise another writer got in
// between and this call falls back to an ordinary put.
int touch(SessionStore* store, const char* key, const char* bytes, int32_t length, int64_t stamp) {
  const KeyRef ref = key_ref(key);
  SessionRecord* record = acquire(store, ref);
  if (record == nullptr)
    return put_key(store, ref, bytes, length, stamp);
  bool refreshed = false;
  if (holds_bytes(record, bytes, length)) {
    store->locks[ref.shard].lock_exclusive();
    if (store->tables[ref.shard]->find(ref.bytes, ref.length, ref.hash) == record) {
      record->stamp = stamp;
      refreshed = true;
    }
    store->locks[ref.shard].unlock_exclusive();
  }
  release_record(record);
  return refreshed ? 0 : put_key(store, ref, bytes, length, stamp);
}

int erase(SessionStore* store, const char* key) {
  const int32_t shard = shard_of(key);
  const auto length = static_cast<uint32_t>(std::strlen(key));
  store->locks[shard].lock_exclusive();
  SessionRecord* record = store->tables[shard]->remove(key, length);
  store->locks[shard].unlock_exclusive();
  if (record != nullptr)
    release_record(record);
  return 0;
}

}  // namespace tallowcask
