/*
 * Builds a session record and its bytes as two blocks from one pair of allocation functions, and
 * frees both when the last reference is released.
 */
#include "bench/proto_heaps.h"

#include <cstdlib>
#include <cstring>

#if defined(TALLOWCASK_BENCH_JEMALLOC)
#include <jemalloc/jemalloc.h>
#endif

#include "port/atomic.h"

namespace tallowcask::bench {

template <void* (*kAlloc)(size_t), void (*kFree)(void*)>
SessionRecord* HeapRecords<kAlloc, kFree>::make(const char* bytes, int32_t length) {
  auto* record = static_cast<SessionRecord*>(kAlloc(sizeof(SessionRecord)));
  if (record == nullptr)
    return nullptr;
  // A length of zero or less leaves data null: there is no second block, and release skips it.
  record->data = length > 0 ? static_cast<char*>(kAlloc(static_cast<size_t>(length))) : nullptr;
  if (length > 0 && record->data == nullptr) {
    // Freed directly, since release would decrement refs, which is not set yet.
    kFree(record);
    return nullptr;
  }
  if (length > 0)
    std::memcpy(record->data, bytes, static_cast<size_t>(length));
  record->length = length;
  record->stamp = 0;
  record->refs = 1;
  return record;
}

template <void* (*kAlloc)(size_t), void (*kFree)(void*)>
void HeapRecords<kAlloc, kFree>::release(SessionRecord* record) {
  if (port::atomic_decrement(&record->refs) != 0)
    return;
  if (record->data != nullptr)
    kFree(record->data);
  kFree(record);
}

void* libc_alloc(size_t size) {
  return std::malloc(size);
}
void libc_free(void* block) {
  std::free(block);
}
// The member bodies are visible only in this file, so each pair needs its own instantiation here
// to link elsewhere.
template struct HeapRecords<libc_alloc, libc_free>;

#if defined(TALLOWCASK_BENCH_JEMALLOC)
void* je_alloc(size_t size) {
  return mallocx(size, 0);
}
void je_free(void* block) {
  dallocx(block, 0);
}
template struct HeapRecords<je_alloc, je_free>;
#endif

}  // namespace tallowcask::bench
