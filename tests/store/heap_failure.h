// HeapFailure: makes the process heap refuse allocations for as long as it lives, through
// port::set_heap_failure. It fails the allocation with the given number (0 is the next one) and,
// with `every_later` set, all after it too; allocations on every thread count.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "port/heap.h"

namespace tallowcask::testing {

class HeapFailure {
 public:
  explicit HeapFailure(int64_t fail_at, bool every_later = false)
      : fail_at_(fail_at), every_later_(every_later) {
    port::set_heap_failure(&decide, this);
  }
  ~HeapFailure() { port::set_heap_failure(nullptr, nullptr); }
  HeapFailure(const HeapFailure&) = delete;
  HeapFailure& operator=(const HeapFailure&) = delete;

  int64_t allocations() const { return seen_.load(); }  // asked for so far, failed ones included
  int64_t failures() const { return failed_.load(); }

 private:
  static bool decide(void* context, size_t) {
    auto* self = static_cast<HeapFailure*>(context);
    const int64_t n = self->seen_.fetch_add(1);
    const bool fail = n == self->fail_at_ || (self->every_later_ && n > self->fail_at_);
    if (fail)
      self->failed_.fetch_add(1);
    return fail;
  }

  const int64_t fail_at_;
  const bool every_later_;
  std::atomic<int64_t> seen_{0};
  std::atomic<int64_t> failed_{0};
};

}  // namespace tallowcask::testing
