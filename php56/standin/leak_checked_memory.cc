// Request memory: every block carries a header linking it into its thread's list of live
// blocks, so that request end can free what the module left behind and count it as leaked, and
// so that a free of a block the thread does not own is caught instead of corrupting the heap.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "php56/standin/engine_control.h"
#include "php56/standin/thread_state.h"

namespace tallowcask::standin {

struct alignas(16) RequestBlock {
  RequestBlock* prev;
  RequestBlock* next;
  ThreadState* owner;
  size_t size;
  uint64_t magic;
};

namespace {

constexpr uint64_t kLiveMagic = 0x7461'6c6c'6f77'6361;  // "tallowca"
constexpr uint64_t kFreedMagic = 0x6465'6164'6465'6164;

std::atomic<long> leaked{0};
std::atomic<long> bad_frees{0};

void link(ThreadState& state, RequestBlock* block) {
  block->prev = nullptr;
  block->next = state.live;
  if (state.live != nullptr)
    state.live->prev = block;
  state.live = block;
  state.live_count++;
}

void unlink(ThreadState& state, RequestBlock* block) {
  if (block->prev != nullptr)
    block->prev->next = block->next;
  else
    state.live = block->next;
  if (block->next != nullptr)
    block->next->prev = block->prev;
  state.live_count--;
}

void* allocate(size_t size) {
  auto* block = static_cast<RequestBlock*>(std::malloc(sizeof(RequestBlock) + size));
  if (block == nullptr)
    std::abort();  // the host ends the process when request memory runs out
  ThreadState& state = this_thread();
  *block = RequestBlock{nullptr, nullptr, &state, size, kLiveMagic};
  link(state, block);
  return block + 1;
}

// The header of a block the calling thread may free, or null (counted) when it is not one.
RequestBlock* owned_header(void* data) {
  RequestBlock* block = static_cast<RequestBlock*>(data) - 1;
  if (block->magic != kLiveMagic || block->owner != &this_thread()) {
    bad_frees++;
    return nullptr;
  }
  return block;
}

}  // namespace

long release_request_memory(ThreadState& state) {
  long count = 0;
  while (state.live != nullptr) {
    RequestBlock* block = state.live;
    unlink(state, block);
    block->magic = kFreedMagic;
    std::free(block);
    count++;
  }
  leaked += count;
  return count;
}

}  // namespace tallowcask::standin

using tallowcask::standin::owned_header;
using tallowcask::standin::RequestBlock;
using tallowcask::standin::this_thread;

extern "C" {

void* _emalloc(size_t size) {
  return tallowcask::standin::allocate(size);
}

void _efree(void* data) {
  if (data == nullptr)
    return;
  RequestBlock* block = owned_header(data);
  if (block == nullptr)
    return;
  tallowcask::standin::unlink(this_thread(), block);
  block->magic = tallowcask::standin::kFreedMagic;
  std::free(block);
}

void* _erealloc(void* data, size_t size, int /*allow_failure*/) {
  if (data == nullptr)
    return _emalloc(size);
  RequestBlock* old = owned_header(data);
  if (old == nullptr)
    return nullptr;
  void* fresh = _emalloc(size);
  std::memcpy(fresh, data, old->size < size ? old->size : size);
  _efree(data);
  return fresh;
}

char* _estrndup(const char* bytes, unsigned int length) {
  char* copy = static_cast<char*>(_emalloc(size_t{length} + 1));
  if (length > 0)
    std::memcpy(copy, bytes, length);
  copy[length] = '\0';
  return copy;
}

long engine_request_end(void) {
  return release_request_memory(this_thread());
}

long engine_leaked_blocks(void) {
  return tallowcask::standin::leaked.load();
}

long engine_bad_frees(void) {
  return tallowcask::standin::bad_frees.load();
}

void engine_reset_reports(void) {
  tallowcask::standin::leaked = 0;
  tallowcask::standin::bad_frees = 0;
}

long engine_live_blocks(void) {
  return this_thread().live_count;
}

}  // extern "C"
