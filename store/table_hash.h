// TableHash: the keyed hash that places session keys in a shard's table. Pure; safe from any
// thread.
//
// Clients choose session ids, and the id hash of the original design (key_hash, DJBX33A) is
// trivial to collide: thousands of ids with one value are a few lines of code away, and they
// would all land in one bucket. The table therefore places keys by SipHash-1-3 under a key
// drawn at random for each store, which nobody outside the process knows; colliding ids then
// cost an attacker as much as guessing the key. The 32 bits kept are the record's `hash`.
#pragma once

#include <cstdint>
#include <cstring>

namespace tallowcask {

struct TableHashKey {
  uint64_t k0;
  uint64_t k1;
};

namespace table_hash_detail {

inline uint64_t rotl(uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

}  // namespace table_hash_detail

// SipHash-1-3 of the bytes under `key` (words read in the machine's byte order: the hash never
// leaves the process).
inline uint64_t siphash13(const TableHashKey& key, const char* bytes, uint32_t length) {
  table_hash_detail::SipState s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull,
                                key.k0 ^ 0x6c7967656e657261ull, key.k1 ^ 0x7465646279746573ull};
  const uint32_t whole = length & ~7u;
  for (uint32_t i = 0; i < whole; i += 8) {
    uint64_t m;
    std::memcpy(&m, bytes + i, 8);
    s.absorb(m);
  }
  uint64_t last = static_cast<uint64_t>(length) << 56;
  for (uint32_t i = whole; i < length; ++i)
    last |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * (i - whole));
  s.absorb(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

inline uint32_t table_hash(const TableHashKey& key, const char* bytes, uint32_t length) {
  return static_cast<uint32_t>(siphash13(key, bytes, length));
}

}  // namespace tallowcask
