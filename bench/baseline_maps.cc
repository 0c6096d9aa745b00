/*
 * Values are immutable strings behind counted pointers, so a lookup needs the lock just long
 * enough to take a reference, and the byte copy runs outside it. A put swaps the pointer and
 * leaves the old bytes intact for readers still copying them.
 */
#include "bench/baseline_maps.h"

#include <cstring>

namespace tallowcask::bench {
namespace {

// The copy-out every baseline shares with the store's fetch.
void copy_out(const char* bytes, size_t length) {
  const RequestAllocator& allocator = malloc_allocator();
  void* copy = allocator.allocate(allocator.context, length);
  std::memcpy(copy, bytes, length);
  allocator.release(allocator.context, copy);
}

}  // namespace

bool MutexMap::fetch(const IdSet& ids, uint32_t i) {
  SharedValue value;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = map_.find(ids.view(i));
    if (it == map_.end())
      return false;
    // Taking a reference here keeps the string alive if a put replaces it before the copy below.
    value = it->second;
  }
  copy_out(value->data(), value->size());
  return true;
}

// The new value is built before locking; the old one is dropped after unlocking.
bool MutexMap::put(const IdSet& ids, uint32_t i, const char* bytes, int32_t length) {
  auto value = std::make_shared<const std::string>(bytes, static_cast<size_t>(length));
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = map_.find(ids.view(i));
    if (it != map_.end()) {
      it->second.swap(value);
    } else {
      map_.emplace(std::string(ids.view(i)), std::move(value));
    }
  }
  return true;
}

bool TbbMap::fetch(const IdSet& ids, uint32_t i) {
  SharedValue value;
  {
    decltype(map_)::const_accessor found;
    if (!map_.find(found, ids.view(i)))
      return false;
    value = found->second;
  }
  copy_out(value->data(), value->size());
  return true;
}

bool TbbMap::put(const IdSet& ids, uint32_t i, const char* bytes, int32_t length) {
  auto value = std::make_shared<const std::string>(bytes, static_cast<size_t>(length));
  {
    decltype(map_)::accessor slot;
    // An existing key is found by view, which avoids building a std::string for it.
    if (!map_.find(slot, ids.view(i)))
      map_.insert(slot, std::string(ids.view(i)));
    // A newly inserted slot holds a null pointer until this swap; the write accessor keeps
    // readers, which dereference without a check, away until then.
    slot->second.swap(value);
  }
  return true;
}

FloorMap::FloorMap() : region_(static_cast<size_t>(kIdCount) * kValueLength, 'x') {}

bool FloorMap::fetch(const IdSet&, uint32_t i) {
  // The modulo keeps the slice inside the region: i equal to kIdCount wraps to offset 0.
  copy_out(region_.data() + static_cast<size_t>(i % kIdCount) * kValueLength, kValueLength);
  return true;
}

bool FloorMap::put(const IdSet& ids, uint32_t i, const char*, int32_t) {
  return fetch(ids, i);
}

}  // namespace tallowcask::bench
