#include "store/expire.h"

#include "port/clock.h"

namespace tallowcask {
namespace {

struct ExpiredKey {
  const char* key;  // the table's own bytes; valid until the entry is removed
  uint32_t key_length;
  SessionRecord* record;  // set when the entry is removed
};

// The scratch list: allocated at the first expired entry of the call, doubled when full, kept
// (with its capacity) for every later shard of the same call.
struct ExpiredKeyList {
  const RequestAllocator& allocator;
  ExpiredKey* entries = nullptr;
  uint32_t capacity = kExpiredListInitial;
  uint32_t count = 0;

  void append(TableKey key) {
    if (entries == nullptr) {
      entries = static_cast<ExpiredKey*>(
          allocator.allocate(allocator.context, capacity * sizeof(ExpiredKey)));
    } else if (count >= capacity) {
      capacity *= 2;
      entries = static_cast<ExpiredKey*>(
          allocator.reallocate(allocator.context, entries, capacity * sizeof(ExpiredKey)));
    }
    entries[count++] = {key.bytes, key.length, nullptr};
  }
};

// now - stamp > max_lifetime, written so that no stamp (however far off) can overflow.
void collect_expired(const ShardTable& table, int64_t oldest_kept, ExpiredKeyList& list) {
  for (auto pos = table.first(); !ShardTable::at_end(pos); pos = ShardTable::next(pos)) {
    const SessionRecord* record = ShardTable::value_at(pos);
    if (record != nullptr && record->stamp < oldest_kept)
      list.append(ShardTable::key_at(pos));
  }
}

// Also takes the removed sessions out of the shard's figures and counts them as expired.
void remove_collected(ShardTable& table, ShardFigures& figures, ExpiredKeyList& list) {
  int64_t bytes = 0, removed = 0;
  for (uint32_t i = 0; i < list.count; ++i) {
    ExpiredKey& expired = list.entries[i];
    const uint32_t key_length = expired.key_length;  // the key goes with its entry
    expired.record = table.remove(expired.key, key_length);
    if (expired.record != nullptr) {
      bytes += session_bytes(key_length, expired.record);
      ++removed;
    }
  }
  ShardFigures::add(figures.session_bytes, -bytes);
  ShardFigures::add(figures.expired, removed);
  figures.table_bytes.store(static_cast<int64_t>(table.overhead_bytes()),
                            std::memory_order_relaxed);
}

int64_t release_collected(const ExpiredKeyList& list) {
  int64_t released = 0;
  for (uint32_t i = 0; i < list.count; ++i) {
    if (list.entries[i].record == nullptr)
      continue;
    release_record(list.entries[i].record);
    ++released;
  }
  return released;
}

}  // namespace

ExpireStats expire_at(SessionStore* store, int32_t max_lifetime, int64_t now,
                      const RequestAllocator& allocator) {
  const int64_t oldest_kept = now - static_cast<int64_t>(max_lifetime);
  ExpiredKeyList list{allocator};
  ExpireStats stats;
  for (int32_t shard = 0; shard < kShardCount; ++shard) {
    lock_exclusive(store, shard);
    list.count = 0;
    collect_expired(*store->tables[shard], oldest_kept, list);
    remove_collected(*store->tables[shard], store->figures[shard], list);
    unlock_exclusive(store, shard);
    stats.removed += release_collected(list);
  }
  if (list.entries != nullptr) {
    allocator.release(allocator.context, list.entries);
    stats.list_capacity = list.capacity;
  }
  return stats;
}

int64_t expire(SessionStore* store, int32_t max_lifetime, const RequestAllocator& allocator) {
  return expire_at(store, max_lifetime, port::now_seconds(), allocator).removed;
}

}  // namespace tallowcask
