#include "store/reclaim.h"

#include <cstring>

namespace tallowcask {
namespace {

// The shard each thread visits next; threads start together and drift apart as they go.
thread_local uint32_t next_shard = 0;

int32_t take_turn() {
  return static_cast<int32_t>(next_shard++ % kShardCount);
}

int64_t table_bytes(const SessionStore* store) {
  int64_t total = 0;
  for (int32_t i = 0; i < kShardCount; ++i)
    total += store->figures[i].table_bytes.load(std::memory_order_relaxed);
  return total;
}

int64_t total_bytes(const SessionStore* store) {
  int64_t total = 0;
  for (int32_t i = 0; i < kShardCount; ++i) {
    total += store->figures[i].session_bytes.load(std::memory_order_relaxed) +
             store->figures[i].table_bytes.load(std::memory_order_relaxed);
  }
  return total;
}

bool is_key(TableKey entry, const char* key, uint32_t key_length) {
  return entry.length == key_length && std::memcmp(entry.bytes, key, key_length) == 0;
}

// The first entry of the walk that is not the protected key, or the end.
ShardTable::Position first_other(const ShardTable& table, const char* key, uint32_t key_length) {
  ShardTable::Position pos = table.first();
  if (!ShardTable::at_end(pos) && key != nullptr &&
      is_key(ShardTable::key_at(pos), key, key_length))
    pos = ShardTable::next(pos);
  return pos;
}

// Removes the entry at `pos` under the held exclusive lock and counts it into `figure`.
SessionRecord* remove_at(SessionStore* store, int32_t shard, ShardTable::Position pos,
                         std::atomic<int64_t>& figure) {
  ShardTable* table = store->tables[shard];
  const TableKey key = ShardTable::key_at(pos);
  const uint32_t key_length = key.length;
  SessionRecord* record = table->remove(key.bytes, key_length);
  ShardFigures& figures = store->figures[shard];
  if (record != nullptr)
    ShardFigures::add(figures.session_bytes, -session_bytes(key_length, record));
  figures.table_bytes.store(static_cast<int64_t>(table->overhead_bytes()),
                            std::memory_order_relaxed);
  ShardFigures::add(figure, 1);
  return record;
}

void release_all(SessionRecord* const* records, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    if (records[i] != nullptr)
      release_record(records[i]);
  }
}

// Whether the shard's front session is older than `oldest_kept`, looked at under the shared lock
// so that a quiet shard never takes the exclusive one.
bool front_expired(SessionStore* store, int32_t shard, int64_t oldest_kept) {
  store->locks[shard].lock_shared();
  const ShardTable::Position pos = store->tables[shard]->first();
  const SessionRecord* record = ShardTable::at_end(pos) ? nullptr : ShardTable::value_at(pos);
  const bool expired = record != nullptr && record->stamp < oldest_kept;
  store->locks[shard].unlock_shared();
  return expired;
}

// Removes up to kSliceSessions expired sessions from the shard's front in one hold of its lock.
int32_t expire_slice(SessionStore* store, int32_t shard, int64_t oldest_kept) {
  if (!front_expired(store, shard, oldest_kept))
    return 0;
  SessionRecord* removed[kSliceSessions];
  int32_t count = 0;
  const ShardTable& table = *store->tables[shard];
  store->locks[shard].lock_exclusive();
  while (count < kSliceSessions) {
    const ShardTable::Position pos = table.first();
    if (ShardTable::at_end(pos))
      break;
    const SessionRecord* record = ShardTable::value_at(pos);
    if (record != nullptr && record->stamp >= oldest_kept)
      break;
    removed[count++] = remove_at(store, shard, pos, store->figures[shard].expired);
  }
  store->locks[shard].unlock_exclusive();
  release_all(removed, count);
  return count;
}

// The shard whose front (other than the protected key) carries the oldest stamp, or -1 when
// every shard is empty but for that key.
int32_t oldest_shard(SessionStore* store, const char* key, uint32_t key_length) {
  int32_t oldest = -1;
  int64_t oldest_stamp = 0;
  for (int32_t i = 0; i < kShardCount; ++i) {
    store->locks[i].lock_shared();
    const ShardTable::Position pos = first_other(*store->tables[i], key, key_length);
    if (!ShardTable::at_end(pos)) {
      const SessionRecord* record = ShardTable::value_at(pos);
      const int64_t stamp = record == nullptr ? kNoExpiry : record->stamp;
      if (oldest < 0 || stamp < oldest_stamp) {
        oldest = i;
        oldest_stamp = stamp;
      }
    }
    store->locks[i].unlock_shared();
  }
  return oldest;
}

// Evicts the shard's front session (other than the protected key). Returns whether it did.
bool evict_front(SessionStore* store, int32_t shard, const char* key, uint32_t key_length) {
  SessionRecord* removed = nullptr;
  bool evicted = false;
  store->locks[shard].lock_exclusive();
  const ShardTable::Position pos = first_other(*store->tables[shard], key, key_length);
  if (!ShardTable::at_end(pos)) {
    removed = remove_at(store, shard, pos, store->figures[shard].evicted);
    evicted = true;
  }
  store->locks[shard].unlock_exclusive();
  if (removed != nullptr)
    release_record(removed);
  return evicted;
}

bool fits(const SessionStore* store, int64_t needed, int64_t cap) {
  return total_bytes(store) + needed <= cap;
}

}  // namespace

int64_t expire_step(SessionStore* store, int64_t oldest_kept) {
  int64_t removed = 0;
  for (int32_t slice = 0; slice < kSlicesPerStep; ++slice) {
    const int32_t count = expire_slice(store, take_turn(), oldest_kept);
    removed += count;
    if (count < kSliceSessions)
      break;
  }
  return removed;
}

int make_room(SessionStore* store, const char* key, uint32_t key_length, int64_t bytes,
              int64_t replaced, int64_t oldest_kept) {
  const int64_t cap = store->max_bytes.load(std::memory_order_relaxed);
  const int64_t needed = bytes - replaced;
  if (cap <= 0 || needed <= 0 || fits(store, needed, cap))
    return 0;
  if (table_bytes(store) + bytes > cap)
    return -1;
  // Expired sessions first: one round over the shards, each as long as its slices come back full.
  for (int32_t shard = 0; shard < kShardCount && !fits(store, needed, cap); ++shard) {
    while (expire_slice(store, shard, oldest_kept) == kSliceSessions && !fits(store, needed, cap)) {
    }
  }
  for (int32_t evicted = 0; evicted < kMaxEvictionsPerPut && !fits(store, needed, cap); ++evicted) {
    const int32_t shard = oldest_shard(store, key, key_length);
    if (shard < 0 || !evict_front(store, shard, key, key_length))
      break;
  }
  return fits(store, needed, cap) ? 0 : -1;
}

void settle_after_load(SessionStore* store) {
  for (int32_t i = 0; i < kShardCount; ++i) {
    ShardTable* table = store->tables[i];
    store->locks[i].lock_exclusive();
    table->order_by_stamp();
    int64_t bytes = 0;
    for (auto pos = table->first(); !ShardTable::at_end(pos); pos = ShardTable::next(pos)) {
      if (const SessionRecord* record = ShardTable::value_at(pos))
        bytes += session_bytes(ShardTable::key_at(pos).length, record);
    }
    store->figures[i].session_bytes.store(bytes, std::memory_order_relaxed);
    store->figures[i].table_bytes.store(static_cast<int64_t>(table->overhead_bytes()),
                                        std::memory_order_relaxed);
    store->locks[i].unlock_exclusive();
  }
}

}  // namespace tallowcask
