#include "store/reclaim.h"

#include <algorithm>
#include <atomic>
#include <bitset>

namespace tallowcask {
namespace {

// The stripe each thread looks at next; threads start together and drift apart as they go.
thread_local uint32_t next_stripe = 0;

void release_all(SessionRecord* const* records, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    release_record(records[i]);
}

// Where the next eviction starts looking: the first stripe of the shard after the one the last
// eviction took from, so that stripes whose bounds tie are looked at in turn, one shard after
// another, instead of the lowest-numbered ones always first.
std::atomic<uint32_t> eviction_turn{0};

// The stripes to take eviction candidates from: the kEvictionStripes with the oldest bounds
// (ties in turn order), leaving out those found to hold nothing to evict. Returns how many.
int32_t oldest_stripes(const SessionStore* store, const std::bitset<kStripeCount>& passed,
                       int32_t* out) {
  struct Bound {
    int64_t stamp;
    int32_t order;  // place after the turn, for ties
    int32_t stripe;
  };
  Bound bounds[kStripeCount];
  int32_t count = 0;
  const uint32_t start = eviction_turn.load(std::memory_order_relaxed);
  for (int32_t n = 0; n < kStripeCount; ++n) {
    const auto i = static_cast<int32_t>((start + static_cast<uint32_t>(n)) % kStripeCount);
    const int64_t bound = store->oldest_stamp_bound(i);
    if (!passed[static_cast<size_t>(i)] && bound != StripeTable::kNoStamp)
      bounds[count++] = {bound, n, i};
  }
  const int32_t wanted = count < kEvictionStripes ? count : kEvictionStripes;
  std::partial_sort(bounds, bounds + wanted, bounds + count, [](const Bound& a, const Bound& b) {
    return a.stamp != b.stamp ? a.stamp < b.stamp : a.order < b.order;
  });
  for (int32_t i = 0; i < wanted; ++i)
    out[i] = bounds[i].stripe;
  return wanted;
}

// An eviction candidate: a record with a reference taken, and when it was written as its
// stripe's lock showed it (a touch may restamp the record once the lock is dropped, so the
// record's own stamp is read only under it).
struct Candidate {
  SessionRecord* record = nullptr;
  SessionRecord written{};  // only stamp and sequence are set
  int32_t stripe = -1;
};

// The oldest of a sample of the stripe's sessions other than `spared`, or one with no record.
Candidate candidate_from(SessionStore* store, int32_t stripe, const KeyView* spared) {
  Candidate candidate;
  candidate.stripe = stripe;
  store->write_stripe(stripe, [&](StripeTable& table) {
    auto* record = const_cast<SessionRecord*>(table.peek_sampled(kEvictionSample, spared));
    if (record != nullptr) {
      retain_record(record);
      candidate.record = record;
      candidate.written.stamp = record->stamp;
      candidate.written.sequence = record->sequence;
    }
  });
  return candidate;
}

// Which of two candidates goes first: the older stamp; within one stamp, in one shard the
// earlier write, and across shards the shard that comes first after the last eviction's (the
// candidates come in that order), so that sessions of one second leave the shards in turn.
bool goes_first(const Candidate& a, const Candidate& b) {
  if (a.written.stamp != b.written.stamp)
    return a.written.stamp < b.written.stamp;
  return a.stripe / kStripes == b.stripe / kStripes && StripeTable::older(&a.written, &b.written);
}

// Evicts the oldest of the candidates that the stripes with the oldest bounds offer (never
// `spared`, when given); stripes that offer none are marked passed. Returns 1 when a session
// was evicted, 0 when the one chosen was replaced or removed meanwhile (look again), -1 when
// there is nothing left to evict.
int evict_one(SessionStore* store, const KeyView* spared, std::bitset<kStripeCount>* passed,
              EvictedKeys* evicted) {
  int32_t stripes[kEvictionStripes];
  const int32_t count = oldest_stripes(store, *passed, stripes);
  Candidate best;
  for (int32_t i = 0; i < count; ++i) {
    const Candidate candidate = candidate_from(store, stripes[i], spared);
    if (candidate.record == nullptr) {
      passed->set(static_cast<size_t>(stripes[i]));
    } else if (best.record == nullptr || goes_first(candidate, best)) {
      if (best.record != nullptr)
        release_record(best.record);
      best = candidate;
    } else {
      release_record(candidate.record);
    }
  }
  if (best.record == nullptr)
    return count == 0 ? -1 : 0;
  // Still stored? (Another writer may have replaced or removed it since it was sampled.)
  const KeyView key = store->key_view(best.record->key(), best.record->key_length);
  SessionRecord* removed = nullptr;
  store->write_stripe(best.stripe, [&](StripeTable& table) {
    if (table.find(key) == best.record)
      removed = table.remove(key);
  });
  release_record(best.record);
  if (removed == nullptr)
    return 0;
  eviction_turn.store(static_cast<uint32_t>((best.stripe / kStripes + 1) * kStripes),
                      std::memory_order_relaxed);
  store->count_evicted(best.stripe, 1);
  if (evicted != nullptr)
    evicted->add(removed->key(), removed->key_length);
  release_record(removed);
  return 1;
}

bool fits(const SessionStore* store, int64_t needed, int64_t cap) {
  return store->heap_bytes() + needed <= cap;
}

}  // namespace

uint32_t take_expired_slice(SessionStore* store, int32_t stripe, int64_t oldest_kept,
                            SessionRecord** out) {
  if (!may_hold_expired(store, stripe, oldest_kept))
    return 0;
  uint32_t count = 0;
  store->write_stripe(stripe, [&](StripeTable& table) {
    count = table.remove_expired_slice(oldest_kept, kSliceBuckets, out, kSliceSessions);
  });
  store->count_expired(stripe, count);
  return count;
}

uint32_t expire_slice(SessionStore* store, int32_t stripe, int64_t oldest_kept) {
  SessionRecord* removed[kSliceSessions];
  const uint32_t count = take_expired_slice(store, stripe, oldest_kept, removed);
  release_all(removed, count);
  return count;
}

// A step takes the next kStripes stripes in turn (one shard's worth), so that every shard comes
// round once in 16 steps on a thread.
int64_t expire_step(SessionStore* store, int64_t oldest_kept) {
  int64_t removed = 0;
  int32_t slices = 0;
  for (int32_t looked = 0; looked < kStripes && slices < kSlicesPerStep; ++looked) {
    const auto stripe = static_cast<int32_t>(next_stripe++ % kStripeCount);
    while (slices < kSlicesPerStep && may_hold_expired(store, stripe, oldest_kept)) {
      const uint32_t count = expire_slice(store, stripe, oldest_kept);
      removed += count;
      ++slices;
      if (count < static_cast<uint32_t>(kSliceSessions))
        break;
    }
  }
  return removed;
}

int make_room(SessionStore* store, const char* key, uint32_t key_length, int64_t bytes,
              int64_t replaced, int64_t oldest_kept, EvictedKeys* evicted) {
  const int64_t cap = store->max_bytes();
  const int64_t needed = bytes - replaced;
  if (cap <= 0 || needed <= 0 || fits(store, needed, cap))
    return 0;
  if (store->table_bytes() + bytes > cap)
    return -1;
  // Expired sessions first: each stripe that may hold some, for one round of its buckets (each
  // slice either removes kSliceSessions or moves kSliceBuckets on). The room is looked at again
  // only at such a stripe: a look adds up every stripe's bytes, and one at each of the stripes
  // made every write at the cap cost the square of their number.
  for (int32_t stripe = 0; stripe < kStripeCount; ++stripe) {
    if (!may_hold_expired(store, stripe, oldest_kept))
      continue;
    if (fits(store, needed, cap))
      break;
    uint32_t buckets = 0;
    store->read_stripe(stripe, [&](const StripeTable& table) { buckets = table.bucket_count(); });
    uint32_t slices = buckets / kSliceBuckets + 1;
    while (may_hold_expired(store, stripe, oldest_kept) && !fits(store, needed, cap)) {
      if (expire_slice(store, stripe, oldest_kept) < static_cast<uint32_t>(kSliceSessions) &&
          --slices == 0)
        break;
    }
  }
  // The answer is the look that ends the loop: looking again after it would refuse a write that
  // found its room whenever another writer stored a session in between.
  const KeyView spared = store->key_view(key, key_length);
  std::bitset<kStripeCount> passed;
  for (int32_t round = 0;; ++round) {
    if (fits(store, needed, cap))
      return 0;
    if (round == kMaxEvictionsPerPut || evict_one(store, &spared, &passed, evicted) < 0)
      return -1;
  }
}

int64_t settle_after_load(SessionStore* store, EvictedKeys* keys) {
  const int64_t cap = store->max_bytes();
  int64_t evicted = 0;
  std::bitset<kStripeCount> passed;
  while (cap > 0 && !fits(store, 0, cap)) {
    const int result = evict_one(store, nullptr, &passed, keys);
    if (result < 0)
      break;
    evicted += result;
  }
  return evicted;
}

}  // namespace tallowcask
