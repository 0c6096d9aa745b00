// ProtoStore: the store's fetch and put, step for step, on the store's own ShardTable and
// records, with the shard lock as a parameter, so that lock candidates can be measured against
// the real thing, and the record heap as a second one (proto_heaps.h). A benchmark fixture
// only: no erase, no sweep.
//
// Thread rules as for the store: any number of threads may fetch and put at once.
#pragma once

#include <cstdint>
#include <cstring>

#include "bench/proto_heaps.h"
#include "bench/workload.h"
#include "port/atomic.h"
#include "store/session_key.h"
#include "store/session_record.h"
#include "store/shard_table.h"

namespace tallowcask::bench {

template <class Lock, class Records = StoreRecords>
class ProtoStore {
 public:
  ProtoStore() = default;
  ~ProtoStore() {
    for (ShardTable& table : tables_) {
      for (auto pos = table.first(); !ShardTable::at_end(pos); pos = ShardTable::next(pos))
        Records::release(ShardTable::value_at(pos));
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
    Records::release(record);
    return true;
  }

  bool put(const IdSet& ids, uint32_t i, const char* bytes, int32_t value_length) {
    const char* key = ids.c_str(i);
    SessionRecord* fresh = Records::make(bytes, value_length);
    if (fresh == nullptr)
      return false;
    const auto length = static_cast<uint32_t>(std::strlen(key));
    const uint32_t hash = key_hash(key, length);
    const int32_t shard = shard_of(key);
    SessionRecord* old = nullptr;
    locks_[shard].lock_exclusive();
    const int rc = tables_[shard].add_or_update(key, length, hash, fresh, &old);
    locks_[shard].unlock_exclusive();
    if (rc != 0) {
      Records::release(fresh);
      return false;
    }
    if (old != nullptr)
      Records::release(old);
    return true;
  }

 private:
  Lock locks_[kShardCount];
  ShardTable tables_[kShardCount];
};

}  // namespace tallowcask::bench
