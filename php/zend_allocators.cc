/*
 * Hands out pointers to the characters of zend_strings; resizing, freeing and adopting step back
 * over the header to reach the allocation itself. Until adopt_string runs, the string's length is
 * the size asked for, not the bytes used.
 */
#include "zend_allocators.h"

namespace tallowcask::phpext {
namespace {

zend_string* string_of(void* bytes) {
  return reinterpret_cast<zend_string*>(static_cast<char*>(bytes) - _ZSTR_HEADER_SIZE);
}

// zend_string_alloc reserves one byte beyond `size` for the terminator adopt_string writes.
void* string_allocate(void*, size_t size) {
  return ZSTR_VAL(zend_string_alloc(size, 0));
}

void* string_reallocate(void*, void* block, size_t size) {
  return ZSTR_VAL(zend_string_realloc(string_of(block), size, 0));
}

void string_release(void*, void* block) {
  zend_string_efree(string_of(block));
}

// Allocates a string of its own rather than PHP's shared empty one, because adopt_string writes
// into it and string_release frees it.
char* string_empty(void*) {
  zend_string* s = zend_string_alloc(0, 0);
  ZSTR_VAL(s)[0] = '\0';
  return ZSTR_VAL(s);
}

}  // namespace

RequestAllocator string_allocator() {
  return {string_allocate, string_reallocate, string_release, string_empty, nullptr};
}

zend_string* adopt_string(char* bytes, int32_t length) {
  zend_string* s = string_of(bytes);
  ZSTR_LEN(s) = static_cast<size_t>(length);
  ZSTR_VAL(s)[length] = '\0';
  return s;
}

}  // namespace tallowcask::phpext
