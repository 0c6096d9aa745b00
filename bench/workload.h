// Workload: the session ids, values and random choices the store benchmarks share.
//
// An IdSet is built once, before any benchmark thread starts, and is read-only afterwards, so
// any number of threads may read it. An OpStream belongs to one benchmark thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <vector>

#include "store/request_allocator.h"

namespace tallowcask::bench {

// Hands out memory aligned to `kAlign` bytes, so that an IdSet's ids start on cache lines.
template <class T, size_t kAlign>
struct AlignedAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = AlignedAllocator<U, kAlign>;
  };
  AlignedAllocator() = default;
  template <class U>
  AlignedAllocator(const AlignedAllocator<U, kAlign>&) {}
  T* allocate(size_t n) {
    return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{kAlign}));
  }
  void deallocate(T* p, size_t) { ::operator delete (p, std::align_val_t{kAlign}); }
  friend bool operator==(const AlignedAllocator&, const AlignedAllocator&) { return true; }
};

inline constexpr uint32_t kIdCount = 100000;
inline constexpr int32_t kValueLength = 1024;

// A fixed list of NUL-terminated session ids of one length, each at the start of a cache line
// of its own (or of as many as it needs): finding an id is arithmetic, so a lookup's first miss
// is the id itself, as when a request parses it from its cookie, and not an index read before
// it as well.
class IdSet {
 public:
  // `count` ids of 32 random lower-case hex digits, all distinct.
  static IdSet random_hex(uint32_t count, uint64_t seed);
  // `count` distinct ids of 17 "Ez"/"FY" pairs: every one has the same key_hash and, starting
  // with an upper-case letter, lands in the same shard.
  static IdSet colliding(uint32_t count);
  // `count` ids of 32 characters as PHP makes them with session.sid_bits_per_character = 5
  // (alphabet 0-9a-v) or 6 (0-9a-zA-Z,-), all distinct: a first character past 'f' puts an id
  // in shard 15, so about half (5 bits) or three quarters (6 bits) of them land there.
  static IdSet php_alphabet(uint32_t count, uint64_t seed, int bits_per_character);
  // The same with the first character drawn as the PHP extension draws it for its own new ids
  // (first_character.h): spread over the shards, with 6 bits a fifth of them in shard 15.
  static IdSet extension_ids(uint32_t count, uint64_t seed, int bits_per_character);

  uint32_t size() const { return static_cast<uint32_t>(bytes_.size() / stride_); }
  const char* c_str(uint32_t i) const { return bytes_.data() + static_cast<size_t>(i) * stride_; }
  std::string_view view(uint32_t i) const { return {c_str(i), length_}; }

 private:
  static IdSet alphabet_ids(uint32_t count, uint64_t seed, int bits_per_character,
                            bool extension_first);
  explicit IdSet(uint32_t length);
  void add(std::string_view id);

  static constexpr size_t kLine = 64;
  uint32_t length_;
  size_t stride_;
  std::vector<char, AlignedAllocator<char, kLine>> bytes_;
};

// The bytes every put stores: kValueLength bytes that differ from thread to thread.
std::vector<char> make_value(uint64_t seed);

// A per-thread stream of operations: which id, and whether it is a write.
class OpStream {
 public:
  OpStream(uint64_t seed, uint32_t id_count, uint32_t write_percent)
      : state_(seed), id_count_(id_count), write_percent_(write_percent) {}

  struct Op {
    uint32_t id;
    bool write;
  };

  Op next() {
    const uint64_t r = mix();
    const auto id =
        static_cast<uint32_t>((static_cast<uint64_t>(static_cast<uint32_t>(r)) * id_count_) >> 32);
    const auto percent = static_cast<uint32_t>(((r >> 32) * 100) >> 32);
    return {id, percent < write_percent_};
  }

 private:
  // splitmix64: cheap and good enough to pick ids uniformly.
  uint64_t mix() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  uint64_t state_;
  uint32_t id_count_;
  uint32_t write_percent_;
};

// A RequestAllocator on malloc/free: the request memory fetch copies into, for the store and the
// baselines alike. Callers free each copy with release().
const RequestAllocator& malloc_allocator();

}  // namespace tallowcask::bench
