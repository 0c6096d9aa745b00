#include "store/expire.h"

#include "port/clock.h"
#include "port/heap.h"

namespace tallowcask {
namespace {

// The records one pass unlinked, to be released once the lock is dropped.
class RemovedList {
 public:
  RemovedList() = default;
  ~RemovedList() {
    if (entries_ != fallback_)
      port::heap_free(entries_);
  }
  RemovedList(const RemovedList&) = delete;
  RemovedList& operator=(const RemovedList&) = delete;

  // Moves from the stack to kExpiredListInitial entries on the heap, then doubles; keeps the
  // list as it is when the heap refuses. Never called under a lock.
  void grow() {
    const uint32_t wanted = entries_ == fallback_ ? kExpiredListInitial : capacity_ * 2;
    auto* grown = static_cast<SessionRecord**>(port::heap_alloc(sizeof(SessionRecord*) * wanted));
    if (grown == nullptr)
      return;
    if (entries_ != fallback_)
      port::heap_free(entries_);
    entries_ = grown;
    capacity_ = wanted;
  }

  SessionRecord** entries() { return entries_; }
  uint32_t capacity() const { return capacity_; }

 private:
  static constexpr uint32_t kOnStack = 64;
  SessionRecord* fallback_[kOnStack];
  SessionRecord** entries_ = fallback_;
  uint32_t capacity_ = kOnStack;
};

// Each pass walks the stripe from its first bucket again: what earlier passes removed is gone
// from it, and no position has to survive the lock being dropped. A stripe whose stamp bound is
// not expired holds nothing to remove and is passed over without taking its lock.
int64_t expire_stripe(SessionStore* store, int32_t stripe, int64_t oldest_kept, RemovedList& list) {
  if (store->oldest_stamp_bound(stripe) >= oldest_kept)
    return 0;
  // now - stamp > max_lifetime, written so that no stamp (however far off) can overflow.
  auto expired = [oldest_kept](const SessionRecord* r) { return r->stamp < oldest_kept; };
  int64_t removed = 0;
  for (;;) {
    uint32_t count = 0;
    bool complete = false;
    store->write_stripe(stripe, [&](StripeTable& table) {
      count = table.remove_if(expired, list.entries(), list.capacity(), &complete);
    });
    store->count_expired(stripe, count);
    for (uint32_t i = 0; i < count; ++i)
      release_record(list.entries()[i]);
    removed += count;
    if (complete)
      return removed;
    list.grow();
  }
}

}  // namespace

int64_t expire_at(SessionStore* store, int32_t max_lifetime, int64_t now) {
  const int64_t oldest_kept = now - static_cast<int64_t>(max_lifetime);
  RemovedList list;
  int64_t removed = 0;
  for (int32_t stripe = 0; stripe < kStripeCount; ++stripe)
    removed += expire_stripe(store, stripe, oldest_kept, list);
  return removed;
}

int64_t expire(SessionStore* store, int32_t max_lifetime) {
  return expire_at(store, max_lifetime, port::now_seconds());
}

}  // namespace tallowcask
