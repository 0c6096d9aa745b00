// The process heap: memory that outlives a request (records, their bytes, table buckets).
//
// Thread-safe; a block may be freed on a thread other than the one that allocated it.
// heap_alloc never throws and never bails out: it returns null when the system refuses, and the
// caller handles that (which is why it may be called anywhere, a shard lock's holder included,
// though the store allocates before it locks). heap_alloc(0) returns a valid, freeable block.
// This is the C runtime's heap: records are mostly freed by a thread other than the one that
// made them (a reader or the next writer), which glibc's per-thread caches take better than the
// dedicated allocators measured beside it. On glibc, blocks between its own per-thread cache's
// largest (1,032 bytes) and 8 KiB are asked for in whole 64-byte classes, and each thread keeps
// up to 8 such blocks it freed for its own next allocations of their class (given back when the
// thread exits): a session of a few KiB is made by one writer and freed by the next, and freeing
// it to the C runtime would take the lock of the arena its maker is allocating from. Not in
// AddressSanitizer builds, where the sanitizer's heap must see every free.
//
// Tests make allocations fail through set_heap_failure: a hook asked before each allocation
// (on the allocating thread) whether this one is to fail. Without a hook the cost is one
// relaxed atomic load.
#pragma once

#include <cstddef>

namespace tallowcask::port {

void* heap_alloc(size_t size);
void heap_free(void* block);

// The same for a block known to have been asked for as `size` bytes: spares the heap a look at
// the block's neighbours (a cache miss on a cold block) to learn its size.
void heap_free(void* block, size_t size);

// The bytes the heap takes for a block of `size` bytes: the block rounded up to its class and
// the heap's granule, plus its bookkeeping header. What the store counts against its memory cap, so
// that the figure tracks what the process really holds rather than what was asked for.
size_t heap_charge(size_t size);

// Readies this thread's share of the heap for the next `bytes` (at most kPrepareStep) of small
// blocks, so that it grows in one step rather than a page at a time. On glibc every thread but
// the first allocates from an arena of its own, which grows by just what each block needs, one
// system call (mprotect) a page; those calls take the process's memory-map lock, on which the
// page faults of every other thread then wait, so threads that make many blocks at once (the
// dump loader's) each spent most of their time waiting. A thread making blocks by the thousand
// calls this once every kPrepareStep bytes. Nothing on other platforms, nor under a sanitizer.
inline constexpr size_t kPrepareStep = 96 * 1024;  // under glibc's smallest mmap threshold
void heap_prepare(size_t bytes);

// Called with each allocation's size; returns true when that allocation is to fail. Must be
// callable from any thread.
using HeapFailure = bool (*)(void* context, size_t size);

// Installs the hook (null removes it). Set it only while no other thread allocates from the
// heap through the store, as tests do between their phases.
void set_heap_failure(HeapFailure hook, void* context);

}  // namespace tallowcask::port
