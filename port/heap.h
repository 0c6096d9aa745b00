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

// The bytes the heap takes for a block of `size` bytes: the block rounded up to the heap's
// granule, plus its bookkeeping header. What the store counts against its memory cap, so that
// the figure tracks what the process really holds rather than what was asked for.
size_t heap_charge(size_t size);

}  // namespace tallowcask::port
