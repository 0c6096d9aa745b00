#include "store/reclaim.h"

#include <atomic>
#include <cstring>

namespace tallowcask {
namespace {

// The shard each thread visits next; threads start together and drift apart as they go.
thread_local uint32_t next_shard = 0;

int32_t take_turn() {
  return static_cast<int32_t>(next_shard++ % kShardCount);
}

// The key a put protects from eviction.
struct Protected {
  const char* key;
  uint32_t key_length;

  bool is(const SessionRecord* record) const {
    return key != nullptr && record->key_length == key_length &&
           std::memcmp(record->key(), key, key_length) == 0;
  }
};

// The front of the walk that is not the protected key, or null.
SessionRecord* first_other(const ShardTable& table, const Protected& kept) {
  SessionRecord* record = table.oldest();
  if (record != nullptr && kept.is(record))
    record = ShardTable::newer_than(record);
  return record;
}

void release_all(SessionRecord* const* records, int32_t count) {
  for (int32_t i = 0; i < count; ++i)
    release_record(records[i]);
}

// Whether the shard's front session is older than `oldest_kept`, looked at under the shared lock
// so that a quiet shard never takes the exclusive one.
bool front_expired(const SessionStore* store, int32_t shard, int64_t oldest_kept) {
  bool expired = false;
  store->read_shard(shard, [&](const ShardTable& table) {
    const SessionRecord* front = table.oldest();
    expired = front != nullptr && front->stamp < oldest_kept;
  });
  return expired;
}

// Removes up to kSliceSessions expired sessions from the shard's front in one hold of its lock.
int32_t expire_slice(SessionStore* store, int32_t shard, int64_t oldest_kept) {
  if (!front_expired(store, shard, oldest_kept))
    return 0;
  SessionRecord* removed[kSliceSessions];
  int32_t count = 0;
  store->write_shard(shard, [&](ShardTable& table) {
    while (count < kSliceSessions) {
      SessionRecord* front = table.oldest();
      if (front == nullptr || front->stamp >= oldest_kept)
        break;
      table.remove_record(front);
      removed[count++] = front;
    }
  });
  store->count_expired(shard, count);
  release_all(removed, count);
  return count;
}

// Where the next eviction starts looking: just after the shard the last one took from, so that
// shards whose fronts share the oldest stamp give up their sessions in turn, so within that second
// eviction spreads over them instead of emptying the lowest-numbered one (each shard's own front is
// its oldest write, so this never takes a session written a second or more after one it leaves).
std::atomic<uint32_t> eviction_turn{0};

// The shard whose front (other than the protected key) carries the oldest stamp, or -1 when
// every shard is empty but for that key.
int32_t oldest_shard(const SessionStore* store, const Protected& kept) {
  int32_t oldest = -1;
  int64_t oldest_stamp = 0;
  const uint32_t start = eviction_turn.load(std::memory_order_relaxed);
  for (int32_t n = 0; n < kShardCount; ++n) {
    const auto i = static_cast<int32_t>((start + static_cast<uint32_t>(n)) % kShardCount);
    store->read_shard(i, [&](const ShardTable& table) {
      const SessionRecord* front = first_other(table, kept);
      if (front != nullptr && (oldest < 0 || front->stamp < oldest_stamp)) {
        oldest = i;
        oldest_stamp = front->stamp;
      }
    });
  }
  if (oldest >= 0)
    eviction_turn.store(static_cast<uint32_t>(oldest) + 1, std::memory_order_relaxed);
  return oldest;
}

// Evicts the shard's front session (other than the protected key). Returns whether it did.
bool evict_front(SessionStore* store, int32_t shard, const Protected& kept) {
  SessionRecord* removed = nullptr;
  store->write_shard(shard, [&](ShardTable& table) {
    removed = first_other(table, kept);
    if (removed != nullptr)
      table.remove_record(removed);
  });
  if (removed == nullptr)
    return false;
  store->count_evicted(shard, 1);
  release_record(removed);
  return true;
}

bool fits(const SessionStore* store, int64_t needed, int64_t cap) {
  return store->heap_bytes() + needed <= cap;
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
  const int64_t cap = store->max_bytes();
  const int64_t needed = bytes - replaced;
  if (cap <= 0 || needed <= 0 || fits(store, needed, cap))
    return 0;
  if (store->table_bytes() + bytes > cap)
    return -1;
  // Expired sessions first: one round over the shards, each as long as its slices come back full.
  for (int32_t shard = 0; shard < kShardCount && !fits(store, needed, cap); ++shard) {
    while (expire_slice(store, shard, oldest_kept) == kSliceSessions && !fits(store, needed, cap)) {
    }
  }
  const Protected kept{key, key_length};
  for (int32_t evicted = 0; evicted < kMaxEvictionsPerPut && !fits(store, needed, cap); ++evicted) {
    const int32_t shard = oldest_shard(store, kept);
    if (shard < 0 || !evict_front(store, shard, kept))
      break;
  }
  return fits(store, needed, cap) ? 0 : -1;
}

int64_t settle_after_load(SessionStore* store) {
  for (int32_t shard = 0; shard < kShardCount; ++shard)
    store->write_shard(shard, [](ShardTable& table) { table.order_by_stamp(); });
  const int64_t cap = store->max_bytes();
  const Protected none{nullptr, 0};
  int64_t evicted = 0;
  while (cap > 0 && !fits(store, 0, cap)) {
    const int32_t shard = oldest_shard(store, none);
    if (shard < 0 || !evict_front(store, shard, none))
      break;
    ++evicted;
  }
  return evicted;
}

}  // namespace tallowcask
