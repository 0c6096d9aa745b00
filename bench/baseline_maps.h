// Baselines the store is measured against, driven through the same interface as StoreMap and
// with the same copy-out: a reference-counted value is looked up under the map's lock, the lock
// is dropped, and the bytes are copied into malloc'd request memory that is freed again.
//
//   MutexMap: one global std::mutex around a std::unordered_map.
//   TbbMap:   tbb::concurrent_hash_map, read through const_accessor, written through accessor.
//   FloorMap: no map at all: every operation copies 1 KiB from a random place in a region as
//             large as the stored values, into request memory. The cost floor of a fetch.
//
// All of them may be used from any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tbb/concurrent_hash_map.h>

#include "bench/workload.h"

namespace tallowcask::bench {

using SharedValue = std::shared_ptr<const std::string>;

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

class MutexMap {
 public:
  bool fetch(const IdSet& ids, uint32_t i);
  bool put(const IdSet& ids, uint32_t i, const char* bytes, int32_t length);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, SharedValue, StringHash, std::equal_to<>> map_;
};

struct TbbHashCompare {
  using is_transparent = void;
  size_t hash(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  bool equal(std::string_view a, std::string_view b) const { return a == b; }
};

class TbbMap {
 public:
  bool fetch(const IdSet& ids, uint32_t i);
  bool put(const IdSet& ids, uint32_t i, const char* bytes, int32_t length);

 private:
  tbb::concurrent_hash_map<std::string, SharedValue, TbbHashCompare> map_;
};

class FloorMap {
 public:
  FloorMap();
  bool fetch(const IdSet& ids, uint32_t i);
  bool put(const IdSet& ids, uint32_t i, const char* bytes, int32_t length);

 private:
  std::vector<char> region_;
};

}  // namespace tallowcask::bench
