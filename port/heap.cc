#include "port/heap.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// The thread cache is glibc's only (its own per-thread cache stops short of session-sized
// blocks) and stays out of AddressSanitizer builds, where a cached block would hide a use after
// free from the sanitizer's own heap.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALLOWCASK_HEAP_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TALLOWCASK_HEAP_SANITIZED 1
#endif
#if defined(__GLIBC__) && !defined(TALLOWCASK_HEAP_SANITIZED)
#define TALLOWCASK_HEAP_CACHE 1
#else
#define TALLOWCASK_HEAP_CACHE 0
#endif

namespace tallowcask::port {
namespace {

std::atomic<HeapFailure> failure_hook{nullptr};
std::atomic<void*> failure_context{nullptr};

bool injected_failure(size_t size) {
  HeapFailure hook = failure_hook.load(std::memory_order_acquire);
  return hook != nullptr && hook(failure_context.load(std::memory_order_relaxed), size);
}

// Blocks in (kCachedAbove, kCachedUpTo] are asked of the C runtime in whole cache classes, so
// that any cached block of a class serves any request of it.
constexpr size_t kCachedAbove = 1032;  // glibc's own per-thread cache takes blocks up to this
constexpr size_t kCachedUpTo = 8192;
constexpr size_t kClass = 64;

bool cached_size(size_t size) {
  return size > kCachedAbove && size <= kCachedUpTo;
}

// What is asked of the C runtime for a block of `size` bytes.
size_t request_size(size_t size) {
  if (size == 0)
    return 1;
  if (TALLOWCASK_HEAP_CACHE && cached_size(size))
    return (size + kClass - 1) & ~(kClass - 1);
  return size;
}

#if TALLOWCASK_HEAP_CACHE

// A few freed blocks kept on the thread that freed them, for its next allocations of their
// class. A session record is nearly always freed by a thread other than the one that made it
// (the next writer of the session), and for blocks past glibc's own per-thread cache such a
// free takes the lock of the maker's arena, which that thread is using at the same moment:
// with many writers, most of their time went to those locks. The cache is plain thread-local
// data (no lock, no atomics); at most kEntries blocks of at most kCachedUpTo bytes each.
struct ThreadCache {
  static constexpr uint32_t kEntries = 8;
  void* blocks[kEntries];
  size_t classes[kEntries];  // the request size of each block's class
  uint32_t count;
  uint32_t next_out;  // the slot a full cache gives back to the C runtime next
  bool open;          // set once the thread's closer is registered; cleared when it has run
  bool closed;        // the thread is exiting: frees go straight to the C runtime
};

thread_local ThreadCache cache{};  // constant-initialised and trivial: no guard on access

// Gives the cache's blocks back when the thread exits. Registered on the thread's first cached
// free (a C++ thread_local with a destructor keeps a loaded library in place until it has run).
struct CacheCloser {
  CacheCloser() { cache.open = true; }
  ~CacheCloser() {
    for (uint32_t i = 0; i < cache.count; ++i)
      std::free(cache.blocks[i]);
    cache.count = 0;
    cache.open = false;
    cache.closed = true;
  }
};

void* cache_take(size_t request) {
  for (uint32_t i = 0; i < cache.count; ++i) {
    if (cache.classes[i] == request) {
      void* block = cache.blocks[i];
      --cache.count;
      cache.blocks[i] = cache.blocks[cache.count];
      cache.classes[i] = cache.classes[cache.count];
      return block;
    }
  }
  return nullptr;
}

// Whether the cache took the block, asked for as `request` bytes (a whole class).
bool cache_keep(void* block, size_t request) {
  if (cache.closed || !cached_size(request))
    return false;
  if (!cache.open) {
    thread_local CacheCloser closer;
    (void)closer;
  }
  if (cache.count < ThreadCache::kEntries) {
    cache.blocks[cache.count] = block;
    cache.classes[cache.count] = request;
    ++cache.count;
    return true;
  }
  const uint32_t out = cache.next_out;
  cache.next_out = (out + 1) % ThreadCache::kEntries;
  std::free(cache.blocks[out]);
  cache.blocks[out] = block;
  cache.classes[out] = request;
  return true;
}

#endif  // TALLOWCASK_HEAP_CACHE

}  // namespace

void heap_prepare(size_t bytes) {
#if defined(__GLIBC__) && !defined(TALLOWCASK_HEAP_SANITIZED)
  // A block taken from the arena's end and given back stays there as free room: the arena
  // keeps up to its trim threshold (128 KiB at least) of it. Through a volatile, or the
  // compiler drops the pair as doing nothing.
  void* volatile room = std::malloc(bytes < kPrepareStep ? bytes : kPrepareStep);
  std::free(room);
#else
  (void)bytes;
#endif
}

void* heap_alloc(size_t size) {
  if (injected_failure(size))
    return nullptr;
  const size_t request = request_size(size);
#if TALLOWCASK_HEAP_CACHE
  if (cached_size(request)) {
    if (void* block = cache_take(request))
      return block;
  }
#endif
  return std::malloc(request);
}

void heap_free(void* block) {
  if (block == nullptr)
    return;
#if TALLOWCASK_HEAP_CACHE
  // A block asked for as a whole class has at least that many usable bytes, and fewer than a
  // class more.
  if (cache_keep(block, malloc_usable_size(block) & ~(kClass - 1)))
    return;
#endif
  std::free(block);
}

void heap_free(void* block, size_t size) {
  if (block == nullptr)
    return;
#if TALLOWCASK_HEAP_CACHE
  if (cache_keep(block, request_size(size)))
    return;
#else
  (void)size;
#endif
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
  const size_t chunk = (request_size(size) + kHeader + 15) & ~static_cast<size_t>(15);
  return chunk < kMinimum ? kMinimum : chunk;
}

void set_heap_failure(HeapFailure hook, void* context) {
  failure_context.store(context, std::memory_order_relaxed);
  failure_hook.store(hook, std::memory_order_release);
}

}  // namespace tallowcask::port
