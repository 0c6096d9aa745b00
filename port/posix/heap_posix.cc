/*
 * Chooses mimalloc or the C heap at compile time, for allocation and release together.
 */
#include "port/heap.h"

#if defined(TALLOWCASK_MIMALLOC)
#include <mimalloc.h>
#else
#include <cstdlib>
#endif

namespace tallowcask::port {

#if defined(TALLOWCASK_MIMALLOC)
void* heap_alloc(size_t size) {
  return mi_malloc(size);
}
void heap_free(void* block) {
  mi_free(block);
}
#else
void* heap_alloc(size_t size) {
  // malloc(0) may return null, which would look like exhausted memory.
  return std::malloc(size == 0 ? 1 : size);
}
void heap_free(void* block) {
  std::free(block);
}
#endif

}  // namespace tallowcask::port
