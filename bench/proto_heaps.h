// Record heaps for the prototype store (proto_store.h): where a record and its bytes live.
//
//   StoreRecords: the store's own new_record/release_record, on the store's heap.
//   LibcRecords:  the same records on the host's malloc, whatever the build.
//   JeRecords:    the same records on jemalloc, through its own API (mallocx/dallocx), when the
//                 bench was built with jemalloc.
//
// All are thread-safe; a record may be released on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/session_record.h"

namespace tallowcask::bench {

struct StoreRecords {
  static SessionRecord* make(const char* bytes, int32_t length) {
    return new_record(bytes, length, 0);
  }
  static void release(SessionRecord* record) { release_record(record); }
};

// A record and its bytes from a pair of allocation functions, with the store's refs rules.
template <void* (*kAlloc)(size_t), void (*kFree)(void*)>
struct HeapRecords {
  static SessionRecord* make(const char* bytes, int32_t length);
  static void release(SessionRecord* record);
};

void* libc_alloc(size_t size);
void libc_free(void* block);
using LibcRecords = HeapRecords<libc_alloc, libc_free>;

#if defined(TALLOWCASK_BENCH_JEMALLOC)
void* je_alloc(size_t size);
void je_free(void* block);
using JeRecords = HeapRecords<je_alloc, je_free>;
#endif

}  // namespace tallowcask::bench
