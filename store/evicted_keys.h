// EvictedKeys: the keys that a store call evicted to stay under the memory cap, for a caller
// that keeps a record of every removal (the journal writes each as a destroy, so that a restart
// does not load the session again only to evict it again).
//
// Thread rules: one per call, filled by the store on the calling thread with no lock held.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <vector>

namespace tallowcask {

class EvictedKeys {
 public:
  // Notes a key; one that could not be kept (no memory) is counted in lost() instead.
  void add(const char* key, uint32_t length) noexcept {
    try {
      keys_.emplace_back(key, length);
    } catch (...) {
      ++lost_;
    }
  }

  const std::vector<std::string>& keys() const { return keys_; }
  int64_t lost() const { return lost_; }

 private:
  std::vector<std::string> keys_;
  int64_t lost_ = 0;
};

}  // namespace tallowcask
