// ProtoStore: the store's fetch and put, step for step, on the store's own ShardTable and
// records, with the shard lock as a parameter, so that lock candidates can be measured against
// the real thing. A benchmark fixture only: no erase, no sweep.
//
// With kWarm, put first looks its key up under the shared lock, so that the bucket, the entry
// and its key are in this core's cache before the exclusive hold begins: the exclusive section
// then costs no memory misses, and other threads wait that much less.
//
// Thread rules as for the store: any number of threads may fetch and put at once.
#pragma once

#include <cstdint>
#include <cstring>

#include "bench/workload.h"
#include "port/atomic.h"
#include "store/session_key.h"
#include "store/session_record.h"
#include "store/shard_table.h"

namespace tallowcask::bench {

template <class Lock, bool kWarm = false>
class ProtoStore {
 public:
  ProtoStore() = default;
  ~ProtoStore() {
    for (ShardTable& table : tables_) {
      for (auto pos = table.first(); !ShardTable::at_end(pos); pos = ShardTable::next(pos))
        release_record(ShardTable::value_at(pos));
    }
  }
  ProtoStore(const ProtoStore&) = delete;
  ProtoStore& operator=(const ProtoStore&) = delete;

  bool fetch(const IdSet& ids, uint32_t i) {
    const char* key = ids.c_str(i);
    const auto length = static_cast<uint32_t>(std::strlen(key));
    const uint32_t hash = key_hash(key, length);
    const int32_t shard = shard_of(key);
    locks_[shard].lock_shared();
    SessionRecord* record = tables_[shard].find(key, length, hash);
    if (record != nullptr)
      port::atomic_increment(&record->refs);
    locks_[shard].unlock_shared();
    if (record == nullptr)
      return false;
    const RequestAllocator& allocator = malloc_allocator();
    void* copy = allocator.allocate(allocator.context, static_cast<size_t>(record->length));
    std::memcpy(copy, record->data, static_cast<size_t>(record->length));
    allocator.release(allocator.context, copy);
    release_record(record);
    return true;
  }

  bool put(const IdSet& ids, uint32_t i, const char* bytes, int32_t value_length) {
    const char* key = ids.c_str(i);
    SessionRecord* fresh = new_record(bytes, value_length, 0);
    if (fresh == nullptr)
      return false;
    const auto length = static_cast<uint32_t>(std::strlen(key));
    const uint32_t hash = key_hash(key, length);
    const int32_t shard = shard_of(key);
    if (kWarm) {
      locks_[shard].lock_shared();
      warm_ = tables_[shard].find(key, length, hash);
      locks_[shard].unlock_shared();
    }
    SessionRecord* old = nullptr;
    locks_[shard].lock_exclusive();
    const int rc = tables_[shard].add_or_update(key, length, hash, fresh, &old);
    locks_[shard].unlock_exclusive();
    if (rc != 0) {
      release_record(fresh);
      return false;
    }
    if (old != nullptr)
      release_record(old);
    return true;
  }

 private:
  static inline thread_local SessionRecord* warm_ = nullptr;  // keeps the warming lookup
  Lock locks_[kShardCount];
  ShardTable tables_[kShardCount];
};

}  // namespace tallowcask::bench
