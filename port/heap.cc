#include "port/heap.h"

#include <cstdlib>

namespace tallowcask::port {

void* heap_alloc(size_t size) {
  return std::malloc(size == 0 ? 1 : size);
}
void heap_free(void* block) {
  std::free(block);
}

}  // namespace tallowcask::port
