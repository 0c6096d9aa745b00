/*
 * Builds repeatable inputs for the store benchmarks and a request allocator backed by malloc. Each
 * static generator starts an empty IdSet, appends ids of one length through add() and returns the
 * set, whose ids lie at a fixed stride in one buffer. The random generators advance a splitmix
 * state from the given seed, so equal arguments give equal ids in the same order, and a set of
 * seen strings drops repeats.
 */
#include "bench/workload.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "store/first_character.h"

namespace tallowcask::bench {
namespace {

void* allocate(void*, size_t size) {
  // malloc(0) may return null, so a request for 0 bytes asks for 1 and null can only mean failure.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr)
    std::abort();  // the contract says allocate never returns null
  return block;
}

void* reallocate(void*, void* block, size_t size) {
  void* grown = std::realloc(block, size == 0 ? 1 : size);
  if (grown == nullptr)
    std::abort();
  return grown;
}

void release(void*, void* block) {
  std::free(block);
}

char* empty_string(void* context) {
  // Each call makes its own block, so release() can free it like any other copy.
  char* block = static_cast<char*>(allocate(context, 1));
  block[0] = '\0';
  return block;
}

const RequestAllocator kMallocAllocator = {allocate, reallocate, release, empty_string, nullptr};

uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

const RequestAllocator& malloc_allocator() {
  return kMallocAllocator;
}

// The stride holds the id and its NUL, rounded up to whole lines: 32 characters need 33 bytes and
// take 64, while 64 need 65 and take 128.
IdSet::IdSet(uint32_t length)
    : length_(length), stride_((length + 1 + kLine - 1) / kLine * kLine) {}

void IdSet::add(std::string_view id) {
  if (id.size() != length_)
    std::abort();  // every id of a set has the set's length
  const size_t at = bytes_.size();
  // The zero fill supplies the terminator. Growing may move the buffer, so pointers from c_str()
  // hold only once the set is complete.
  bytes_.resize(at + stride_, '\0');
  std::memcpy(bytes_.data() + at, id.data(), id.size());
}

IdSet IdSet::random_hex(uint32_t count, uint64_t seed) {
  static constexpr char kHex[] = "0123456789abcdef";
  IdSet set(32);
  std::unordered_set<std::string> seen;
  std::string id(32, '0');
  while (set.size() < count) {
    for (int half = 0; half < 2; ++half) {
      uint64_t bits = splitmix(seed);
      for (int i = 0; i < 16; ++i, bits >>= 4)
        id[half * 16 + i] = kHex[bits & 15];
    }
    if (seen.insert(id).second)
      set.add(id);
  }
  return set;
}

// `count` distinct ids of 32 characters from PHP's alphabet for that many bits, the first one
// drawn by the extension's rule when `extension_first` is set.
IdSet IdSet::alphabet_ids(uint32_t count, uint64_t seed, int bits_per_character,
                          bool extension_first) {
  const uint64_t mask = (1u << bits_per_character) - 1;
  const uint64_t total = first_character_table(bits_per_character).total;
  IdSet set(32);
  std::unordered_set<std::string> seen;
  std::string id(32, '0');
  while (set.size() < count) {
    for (char& c : id)
      c = kIdAlphabet[splitmix(seed) & mask];
    if (extension_first) {
      // Scales 32 random bits to 0 up to total - 1 without a division: 0x80000000 gives half of
      // total.
      const auto draw = static_cast<uint32_t>(((splitmix(seed) >> 32) * total) >> 32);
      id[0] = first_character(bits_per_character, draw);
    }
    if (seen.insert(id).second)
      set.add(id);
  }
  return set;
}

IdSet IdSet::php_alphabet(uint32_t count, uint64_t seed, int bits_per_character) {
  return alphabet_ids(count, seed, bits_per_character, false);
}

IdSet IdSet::extension_ids(uint32_t count, uint64_t seed, int bits_per_character) {
  return alphabet_ids(count, seed, bits_per_character, true);
}

// Pair i of id n is "FY" when bit i of n is set: 17 pairs give 131072 distinct ids.
IdSet IdSet::colliding(uint32_t count) {
  static constexpr uint32_t kPairs = 17;
  IdSet set(2 * kPairs);
  std::string id(2 * kPairs, ' ');
  // A count above 131072 yields just 131072 ids. Id 5 has bits 0 and 2 set and starts "FYEzFYEz".
  for (uint32_t n = 0; n < count && n < (1u << kPairs); ++n) {
    for (uint32_t i = 0; i < kPairs; ++i)
      std::memcpy(&id[2 * i], (n >> i) & 1 ? "FY" : "Ez", 2);
    set.add(id);
  }
  return set;
}

std::vector<char> make_value(uint64_t seed) {
  std::vector<char> value(kValueLength);
  for (char& c : value)
    c = static_cast<char>('a' + splitmix(seed) % 26);
  return value;
}

}  // namespace tallowcask::bench
