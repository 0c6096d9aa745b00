// StoreMap: the session store behind the interface the benchmarks drive every map through.
//
// fetch copies the value into malloc'd request memory and frees it again; put stores a copy of
// the bytes. Both may be called from any number of threads at once, like the store itself.
#pragma once

#include <cstdint>

#include "bench/workload.h"
#include "store/session_store.h"

namespace tallowcask::bench {

class StoreMap {
 public:
  StoreMap() = default;
  StoreMap(const StoreMap&) = delete;
  StoreMap& operator=(const StoreMap&) = delete;

  bool fetch(const IdSet& ids, uint32_t i) {
    char* copy = nullptr;
    int32_t length = 0;
    if (store_.fetch(ids.c_str(i), malloc_allocator(), &copy, &length) != 0)
      return false;
    malloc_allocator().release(nullptr, copy);
    return true;
  }

  bool put(const IdSet& ids, uint32_t i, const char* bytes, int32_t length) {
    return store_.put(ids.c_str(i), bytes, length, 0) == 0;
  }

 private:
  SessionStore store_;
};

}  // namespace tallowcask::bench
