// The process heap: memory that outlives a request (records, their bytes, table entries).
//
// Thread-safe; a block may be freed on a thread other than the one that allocated it.
// heap_alloc(0) returns a valid, freeable block. This is the C runtime's heap: records are mostly
// freed by a thread other than the one that made them (a reader or the next writer), which
// glibc's per-thread caches take better than the dedicated allocators measured beside it.
#pragma once

#include <cstddef>

namespace tallowcask::port {

void* heap_alloc(size_t size);
void heap_free(void* block);

}  // namespace tallowcask::port
