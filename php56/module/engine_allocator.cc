/*
 * Adapts the host's request memory calls to the store's RequestAllocator: four functions that
 * ignore their first argument sit in one static table, so every caller shares it without
 * per-thread setup.
 */
#include "php56/module/engine_allocator.h"

#include "php56/engine/engine.h"

namespace tallowcask::php56 {
namespace {

void* allocate(void*, size_t size) {
  return _emalloc(size);
}

void* reallocate(void*, void* block, size_t size) {
  return _erealloc(block, size, 0);
}

void release(void*, void* block) {
  _efree(block);
}

char* empty_string(void*) {
  return _estrndup("", 0);
}

}  // namespace

const RequestAllocator& engine_allocator() {
  static const RequestAllocator allocator{&allocate, &reallocate, &release, &empty_string, nullptr};
  return allocator;
}

}  // namespace tallowcask::php56
