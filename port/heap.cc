#include "port/heap.h"

#include <atomic>
#include <cstdlib>

namespace tallowcask::port {
namespace {

std::atomic<HeapFailure> failure_hook{nullptr};
std::atomic<void*> failure_context{nullptr};

}  // namespace

void* heap_alloc(size_t size) {
  if (HeapFailure hook = failure_hook.load(std::memory_order_acquire);
      hook != nullptr && hook(failure_context.load(std::memory_order_relaxed), size)) {
    return nullptr;
  }
  return std::malloc(size == 0 ? 1 : size);
}

void heap_free(void* block) {
  std::free(block);
}

// glibc: an 8-byte size header, 16-byte chunks, 32 bytes at least. The Windows heap (and
// mingw's, which is it): a 16-byte header, 16-byte granules. Both are close enough for the
// other C runtimes the port builds with.
size_t heap_charge(size_t size) {
#if defined(_WIN32)
  constexpr size_t kHeader = 16, kMinimum = 32;
#else
  constexpr size_t kHeader = 8, kMinimum = 32;
#endif
  const size_t chunk = (size + kHeader + 15) & ~static_cast<size_t>(15);
  return chunk < kMinimum ? kMinimum : chunk;
}

void set_heap_failure(HeapFailure hook, void* context) {
  failure_context.store(context, std::memory_order_relaxed);
  failure_hook.store(hook, std::memory_order_release);
}

}  // namespace tallowcask::port
