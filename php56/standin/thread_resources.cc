// Thread resources: ids handed out process-wide, blocks built per thread on its next call into
// the engine, so that no thread ever sees a block that its constructor has not run on.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "php56/standin/engine_control.h"
#include "php56/standin/refusals.h"
#include "php56/standin/thread_state.h"

namespace tallowcask::standin {
namespace {

struct ResourceType {
  size_t size;
  ResourceConstructor constructor;
  ResourceDestructor destructor;
  std::atomic<long> constructions{0};
};

// Filled into fresh blocks so that a block used without its constructor shows.
constexpr unsigned char kUnconstructed = 0xA5;

std::mutex& types_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::deque<ResourceType>& types() {
  static std::deque<ResourceType> list;
  return list;
}

// types().size(), published after each new type is in place: lets a thread that is up to date
// see so without taking the lock on every request.
std::atomic<size_t> type_count{0};

ResourceType* type_of(int id) {
  std::lock_guard lock(types_mutex());
  if (id < 1 || static_cast<size_t>(id) > types().size())
    return nullptr;
  return &types()[id - 1];
}

void construct(ThreadState& state, ResourceType& type) {
  void* block = std::malloc(type.size == 0 ? 1 : type.size);
  std::memset(block, kUnconstructed, type.size);
  state.blocks.push_back(block);
  state.array = state.blocks.data();
  if (type.constructor != nullptr)
    type.constructor(block, state.context());
  type.constructions++;
}

}  // namespace

void bring_up_to_date(ThreadState& state) {
  if (state.blocks.size() >= type_count.load(std::memory_order_acquire))
    return;
  bool added = false;
  for (;;) {
    ResourceType* next = type_of(static_cast<int>(state.blocks.size()) + 1);
    if (next == nullptr)
      break;
    construct(state, *next);
    added = true;
  }
  if (added)
    apply_settings(state.context());
}

void release_resources(ThreadState& state) {
  for (size_t i = state.blocks.size(); i > 0; --i) {
    ResourceType* type = type_of(static_cast<int>(i));
    if (type->destructor != nullptr)
      type->destructor(state.blocks[i - 1], state.context());
    std::free(state.blocks[i - 1]);
  }
  state.blocks.clear();
  state.array = nullptr;
}

}  // namespace tallowcask::standin

using tallowcask::standin::this_thread;
using tallowcask::standin::type_of;

extern "C" {

int ts_allocate_id(int* id, size_t size, ResourceConstructor constructor,
                   ResourceDestructor destructor) {
  if (id == nullptr || tallowcask::standin::refused("ts_allocate_id"))
    return 0;
  {
    std::lock_guard lock(tallowcask::standin::types_mutex());
    auto& list = tallowcask::standin::types();
    list.emplace_back(size, constructor, destructor);
    *id = static_cast<int>(list.size());
    tallowcask::standin::type_count.store(list.size(), std::memory_order_release);
  }
  bring_up_to_date(this_thread());
  return *id;
}

ThreadContext ts_thread_context(void) {
  auto& state = this_thread();
  bring_up_to_date(state);
  return state.context();
}

int engine_resource_count(void) {
  std::lock_guard lock(tallowcask::standin::types_mutex());
  return static_cast<int>(tallowcask::standin::types().size());
}

long engine_resource_constructions(int id) {
  auto* type = type_of(id);
  return type == nullptr ? 0 : type->constructions.load();
}

size_t engine_resource_size(int id) {
  auto* type = type_of(id);
  return type == nullptr ? 0 : type->size;
}

void* engine_resource_block(int id) {
  auto& state = this_thread();
  if (id < 1 || static_cast<size_t>(id) > state.blocks.size())
    return nullptr;
  return state.blocks[id - 1];
}

}  // extern "C"
