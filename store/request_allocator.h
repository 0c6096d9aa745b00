// RequestAllocator: the host's per-request memory, as the store sees it.
//
// The host hands the store one of these for the copy that fetch returns (which the host later
// frees). The store calls it only with no lock held: a host allocator may bail out of the call
// (PHP's emalloc at memory_limit). It is a plain C struct of function pointers so that it can
// cross a library boundary unchanged. The allocator belongs to the calling request and is used
// only on that request's thread.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RequestAllocator {
  void* (*allocate)(void* context, size_t size);  // never returns null
  void* (*reallocate)(void* context, void* block, size_t size);
  void (*release)(void* context, void* block);
  char* (*empty_string)(void* context);  // a fresh duplicate of "" (one NUL byte)
  void* context;
} RequestAllocator;

#ifdef __cplusplus
}
#endif
