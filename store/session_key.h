// Session keys: the shard rule and the key hash. Pure functions, safe from any thread.
#pragma once

#include <cstdint>

namespace tallowcask {

inline constexpr int32_t kShardCount = 16;

// Shard of a key from its first byte: '0'-'9' -> 0-9, 'a'-'f' -> 10-15, anything else (the
// terminator of an empty key included) -> 15.
inline int32_t shard_of(const char* key) {
  const unsigned char c = static_cast<unsigned char>(key[0]);
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return 15;
}

// DJBX33A over the key's bytes taken as signed chars, with unsigned 32-bit wrap-around: the hash
// a PHP 5.6-style host's own tables compute for string keys, kept as the named id hash of that
// host's contract. The store does not place keys by it (anyone can make ids that collide under
// it); it places them by TableHash (store/table_hash.h). Tests pin its values, and the
// colliding-id fixtures are built from it.
inline uint32_t key_hash(const char* key, uint32_t length) {
  uint32_t h = 5381;
  for (uint32_t i = 0; i < length; ++i) {
    h = h * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(key[i])));
  }
  return h;
}

}  // namespace tallowcask
