// CountingAllocator: a RequestAllocator for tests, backed by malloc, that counts live blocks so a
// test can check that everything handed out was handed back. Thread-safe.
#pragma once

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "store/request_allocator.h"

namespace tallowcask::testing {

class CountingAllocator {
 public:
  CountingAllocator() : allocator_{&allocate, &reallocate, &release, &empty_string, this} {}

  const RequestAllocator& allocator() const { return allocator_; }
  long live_blocks() const { return live_.load(); }
  long allocations() const { return allocations_.load(); }

  // Frees a block the store handed to the caller (a fetch's copy).
  void free(void* block) { release(this, block); }

 private:
  static CountingAllocator* self(void* context) { return static_cast<CountingAllocator*>(context); }

  static void* allocate(void* context, size_t size) {
    self(context)->live_++;
    self(context)->allocations_++;
    return std::malloc(size == 0 ? 1 : size);
  }
  static void* reallocate(void*, void* block, size_t size) { return std::realloc(block, size); }
  static void release(void* context, void* block) {
    self(context)->live_--;
    std::free(block);
  }
  static char* empty_string(void* context) {
    char* empty = static_cast<char*>(allocate(context, 1));
    empty[0] = '\0';
    return empty;
  }

  RequestAllocator allocator_;
  std::atomic<long> live_{0};
  std::atomic<long> allocations_{0};
};

}  // namespace tallowcask::testing
