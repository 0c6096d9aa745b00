// The process heap: memory that outlives a request (records, their bytes, table entries).
//
// Thread-safe; a block may be freed on a thread other than the one that allocated it. Where the
// build has a concurrency-friendly allocator it is used through its own API here, leaving the
// host's malloc untouched. heap_alloc(0) returns a valid, freeable block.
#pragma once

#include <cstddef>

namespace tallowcask::port {

void* heap_alloc(size_t size);
void heap_free(void* block);

}  // namespace tallowcask::port
