// SharedMap: the store every process of a machine shares (shared_store/shared_store.h) behind
// the interface the benchmarks drive every map through, mapped anonymously so that the run
// measures the store and not the disk.
//
// fetch copies the value into malloc'd request memory and frees it again; put stores a copy of
// the bytes. Both may be called from any number of threads at once, like the store itself.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/workload.h"
#include "shared_store/shared_store.h"

namespace tallowcask::bench {

class SharedMap {
 public:
  SharedMap() {
    SharedStoreOptions options;
    options.max_bytes = int64_t{1} << 30;  // every id's 1 KiB value with room to replace it
    std::string error;
    store_ = SharedStore::anonymous(options, &error);
    if (store_ == nullptr) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::exit(1);
    }
  }
  ~SharedMap() { delete store_; }
  SharedMap(const SharedMap&) = delete;
  SharedMap& operator=(const SharedMap&) = delete;

  bool fetch(const IdSet& ids, uint32_t i) {
    char* copy = nullptr;
    int32_t length = 0;
    const std::string_view id = ids.view(i);
    if (store_->fetch(id.data(), static_cast<uint32_t>(id.size()), malloc_allocator(), &copy,
                      &length) != 0)
      return false;
    malloc_allocator().release(nullptr, copy);
    return true;
  }

  bool put(const IdSet& ids, uint32_t i, const char* bytes, int32_t length) {
    const std::string_view id = ids.view(i);
    return store_->put(id.data(), static_cast<uint32_t>(id.size()), bytes, length, 0) == 0;
  }

  SharedStore* store() { return store_; }

 private:
  SharedStore* store_ = nullptr;
};

}  // namespace tallowcask::bench
