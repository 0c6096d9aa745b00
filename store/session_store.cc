#include "store/session_store.h"

#include <cstring>

#include "port/atomic.h"
#include "port/heap.h"
#include "store/reclaim.h"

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

bool expired(const SessionRecord* record, int64_t oldest_kept) {
  return record->stamp < oldest_kept;
}

// Looks the key up under the shared lock and returns the record with a reference taken for the
// caller, or null. An expired record is not handed out: *found_expired is set instead.
SessionRecord* acquire(SessionStore* store, const KeyRef& key, int64_t oldest_kept,
                       bool* found_expired) {
  store->locks[key.shard].lock_shared();
  SessionRecord* record = store->tables[key.shard]->find(key.bytes, key.length, key.hash);
  *found_expired = record != nullptr && expired(record, oldest_kept);
  if (*found_expired)
    record = nullptr;
  if (record != nullptr)
    port::atomic_increment(&record->refs);
  store->locks[key.shard].unlock_shared();
  return record;
}

// Takes the entry out of the shard's counts; called under its exclusive lock.
void account_removed(SessionStore* store, const KeyRef& key, const SessionRecord* record) {
  ShardFigures& figures = store->figures[key.shard];
  ShardFigures::add(figures.session_bytes, -session_bytes(key.length, record));
  figures.table_bytes.store(static_cast<int64_t>(store->tables[key.shard]->overhead_bytes()),
                            std::memory_order_relaxed);
}

// Removes the session if it is still stored and still expired (another request may have
// written it since the shared lock was dropped); counts it as expired.
void remove_if_expired(SessionStore* store, const KeyRef& key, int64_t oldest_kept) {
  ShardTable* table = store->tables[key.shard];
  SessionRecord* removed = nullptr;
  store->locks[key.shard].lock_exclusive();
  SessionRecord* record = table->find(key.bytes, key.length, key.hash);
  if (record != nullptr && expired(record, oldest_kept)) {
    removed = table->remove(key.bytes, key.length);
    account_removed(store, key, removed);
    ShardFigures::add(store->figures[key.shard].expired, 1);
  }
  store->locks[key.shard].unlock_exclusive();
  if (removed != nullptr)
    release_record(removed);
}

SessionRecord* acquire_live(SessionStore* store, const KeyRef& key, int64_t oldest_kept) {
  bool found_expired = false;
  SessionRecord* record = acquire(store, key, oldest_kept, &found_expired);
  if (found_expired)
    remove_if_expired(store, key, oldest_kept);
  return record;
}

// The bytes of the session a put would replace (looked up without holding the lock past the
// lookup; a racing writer only makes this a little off), 0 for none.
int64_t bytes_replaced(SessionStore* store, const KeyRef& key) {
  int64_t bytes = 0;
  store->locks[key.shard].lock_shared();
  if (const SessionRecord* old = store->tables[key.shard]->find(key.bytes, key.length, key.hash))
    bytes = session_bytes(key.length, old);
  store->locks[key.shard].unlock_shared();
  return bytes;
}

int put_key(SessionStore* store, const KeyRef& key, const char* bytes, int32_t length,
            int64_t stamp, int64_t oldest_kept) {
  SessionRecord* fresh = new_record(bytes, length, stamp);
  if (fresh == nullptr)
    return -1;
  const int64_t cap = store->max_bytes.load(std::memory_order_relaxed);
  if (cap > 0 && make_room(store, key.bytes, key.length, session_bytes(key.length, fresh),
                           bytes_replaced(store, key), oldest_kept) != 0) {
    release_record(fresh);
    return kStoreFull;
  }
  ShardTable* table = store->tables[key.shard];
  ShardFigures& figures = store->figures[key.shard];
  SessionRecord* old = nullptr;
  store->locks[key.shard].lock_exclusive();
  const int rc = table->add_or_update(key.bytes, key.length, key.hash, fresh, &old);
  if (rc == 0) {
    ShardFigures::add(
        figures.session_bytes,
        session_bytes(key.length, fresh) - (old == nullptr ? 0 : session_bytes(key.length, old)));
    figures.table_bytes.store(static_cast<int64_t>(table->overhead_bytes()),
                              std::memory_order_relaxed);
  }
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
  store->figures = new ShardFigures[kShardCount];
  for (int32_t i = 0; i < kShardCount; ++i)
    store->figures[i].table_bytes = static_cast<int64_t>(tables[i]->overhead_bytes());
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
  delete[] store->figures;
  store->tables = nullptr;
  store->locks = nullptr;
  store->figures = nullptr;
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
          int32_t* out_length, int64_t oldest_kept) {
  SessionRecord* record = acquire_live(store, key_ref(key), oldest_kept);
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

bool contains(SessionStore* store, const char* key, int64_t oldest_kept) {
  SessionRecord* record = acquire_live(store, key_ref(key), oldest_kept);
  if (record == nullptr)
    return false;
  release_record(record);
  return true;
}

int put(SessionStore* store, const char* key, const char* bytes, int32_t length, int64_t stamp,
        int64_t oldest_kept) {
  return put_key(store, key_ref(key), bytes, length, stamp, oldest_kept);
}

// The comparison runs outside any lock, on a record we hold a reference to. The stamp is then
// refreshed only if that very record is still the one stored; otherwise another writer got in
// between and this call falls back to an ordinary put.
// An expired session is not acquired, so it is never refreshed: put replaces it.
int touch(SessionStore* store, const char* key, const char* bytes, int32_t length, int64_t stamp,
          int64_t oldest_kept) {
  const KeyRef ref = key_ref(key);
  bool found_expired = false;
  SessionRecord* record = acquire(store, ref, oldest_kept, &found_expired);
  if (found_expired)
    remove_if_expired(store, ref, oldest_kept);
  if (record == nullptr)
    return put_key(store, ref, bytes, length, stamp, oldest_kept);
  bool refreshed = false;
  if (holds_bytes(record, bytes, length)) {
    store->locks[ref.shard].lock_exclusive();
    if (store->tables[ref.shard]->renew(ref.bytes, ref.length, ref.hash) == record) {
      record->stamp = stamp;
      refreshed = true;
    }
    store->locks[ref.shard].unlock_exclusive();
  }
  release_record(record);
  return refreshed ? 0 : put_key(store, ref, bytes, length, stamp, oldest_kept);
}

int erase(SessionStore* store, const char* key) {
  const KeyRef ref = key_ref(key);
  store->locks[ref.shard].lock_exclusive();
  SessionRecord* record = store->tables[ref.shard]->remove(ref.bytes, ref.length);
  if (record != nullptr)
    account_removed(store, ref, record);
  store->locks[ref.shard].unlock_exclusive();
  if (record != nullptr)
    release_record(record);
  return 0;
}

void set_max_bytes(SessionStore* store, int64_t max_bytes) {
  store->max_bytes.store(max_bytes < 0 ? 0 : max_bytes, std::memory_order_relaxed);
}

int64_t session_bytes(uint32_t key_length, const SessionRecord* record) {
  const auto data =
      record->length == 0 ? 0 : port::heap_charge(static_cast<size_t>(record->length));
  return static_cast<int64_t>(ShardTable::entry_bytes(key_length) +
                              port::heap_charge(sizeof(SessionRecord)) + data);
}

StoreFigures read_figures(SessionStore* store) {
  StoreFigures figures;
  for (int32_t i = 0; i < kShardCount; ++i) {
    const ShardFigures& shard = store->figures[i];
    figures.bytes += shard.session_bytes.load(std::memory_order_relaxed) +
                     shard.table_bytes.load(std::memory_order_relaxed);
    figures.expired += shard.expired.load(std::memory_order_relaxed);
    figures.evicted += shard.evicted.load(std::memory_order_relaxed);
    store->locks[i].lock_shared();
    figures.shard_sessions[i] = store->tables[i]->size();
    store->locks[i].unlock_shared();
    figures.sessions += figures.shard_sessions[i];
  }
  figures.max_memory = store->max_bytes.load(std::memory_order_relaxed);
  return figures;
}

}  // namespace tallowcask
