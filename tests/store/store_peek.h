// Looks inside a store the way a walker does, for tests that check what is stored where.
// Call only while no other thread changes the store: the record returned is not referenced.
#pragma once

#include <cstdint>
#include <string>

#include "store/session_store.h"

namespace tallowcask::testing {

// The record stored under `key`, looked up in the shard its first byte names; null if none.
inline const SessionRecord* peek(const SessionStore& store, const std::string& key) {
  const SessionRecord* found = nullptr;
  store.read_shard(shard_of(key.c_str()), [&](const StripeTable& table) {
    if (found == nullptr)  // the shard's stripes come one after the other
      found = table.find(store.key_view(key.data(), static_cast<uint32_t>(key.size())));
  });
  return found;
}

inline uint32_t shard_size(const SessionStore& store, int32_t shard) {
  uint32_t size = 0;
  store.read_shard(shard, [&](const StripeTable& table) { size += table.size(); });
  return size;
}

inline std::string value_of(const SessionRecord* record) {
  return std::string(record->data(), static_cast<size_t>(record->length));
}

}  // namespace tallowcask::testing
