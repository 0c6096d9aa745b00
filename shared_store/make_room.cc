// Making room: blocks from the arena, with expired sessions removed and sessions evicted when
// the cap is in the way; the growth of a stripe's table; the expiry of a stripe.
#include <cstring>
#include <limits>

#include "shared_store/store_impl.h"

namespace tallowcask {
namespace {

using namespace shared;

constexpr int32_t kEvictionStripes = 8;
constexpr uint32_t kEvictionSample = 16;
constexpr uint32_t kExpireScan = 4096;  // entries one hold looks at
// Evictions by sample before a block larger than kSmallBlock is made by evicting neighbours.
constexpr int32_t kSampledEvictions = 8;
constexpr uint32_t kSmallBlock = 512;
constexpr int32_t kRunRecords = 64;

// By stamp, then by allocation number: the order of writing within one second.
bool older(const RecordHeader* a, uint32_t a_order, const RecordHeader* b, uint32_t b_order) {
  return a->stamp != b->stamp ? a->stamp < b->stamp : static_cast<int32_t>(a_order - b_order) < 0;
}

}  // namespace

uint64_t SharedStore::Impl::allocate(SlotHold& slot, uint32_t size, BlockState state, int which,
                                     const KeyRef& own, int64_t oldest_kept, EvictedKeys* evicted,
                                     bool* full, int32_t evictions_allowed) {
  *full = false;
  // One that could not fit beside the header and the tables even alone is refused at once.
  if (size > header->max_bytes - header->data_start) {
    *full = true;
    return 0;
  }
  bool expired_once = false, idle_spares_freed = false;
  for (int32_t evictions = 0;;) {
    const uint64_t block =
        arena.allocate(fd, size, state, own.stripe, own.key.hash, slot.index(), which);
    if (block != 0)
      return block;
    // At the cap: the spare that did not fit is room first.
    if (const uint64_t spare = slot.spare()->offset.load(std::memory_order_acquire); spare != 0) {
      arena.release(spare);
      slot.spare()->offset.store(0, std::memory_order_release);
      continue;
    }
    // Then those of idle slots (left by threads and processes that are done), once a call.
    if (!idle_spares_freed) {
      idle_spares_freed = true;
      if (release_idle_spares(header, &arena, entry) > 0)
        continue;
    }
    // Expired sessions first: the stripes that hold sessions, from where the last look
    // stopped, until one gives some back.
    if (!expired_once && oldest_kept != kNoExpiry) {
      expired_once = true;
      int64_t removed = 0;
      const uint32_t start = header->expire_cursor.load(std::memory_order_relaxed);
      for (int32_t n = 0; n < kAllStripes && removed == 0; ++n) {
        const int32_t stripe = static_cast<int32_t>((start + n) % kAllStripes);
        if (header->stripes[stripe].sessions.load(std::memory_order_relaxed) != 0)
          removed += expire_stripe(stripe, oldest_kept, false);
        header->expire_cursor.store(static_cast<uint32_t>(stripe + 1), std::memory_order_relaxed);
      }
      if (removed > 0)
        continue;
    }
    if (evictions >= evictions_allowed) {
      *full = true;
      return 0;
    }
    // The oldest of a sample, then, when that has not made room in one piece after a few,
    // sessions that lie side by side.
    bool evicted_some = evictions < kSampledEvictions || size <= kSmallBlock
                            ? evict_one(slot, own, evicted)
                            : evict_run(slot, size, own, evicted, &evictions);
    // No run of that size anywhere (tables that grew lie between the sessions): the oldest go
    // one by one instead, each merging with the free block after it, until one piece is large
    // enough or the call's evictions are used up.
    if (!evicted_some && size > kSmallBlock)
      evicted_some = evict_one(slot, own, evicted);
    if (!evicted_some) {
      *full = true;
      return 0;
    }
    ++evictions;
  }
}

// The oldest of a sample of a few stripes' sessions (by stamp, then order of writing), never
// the key being written, taken out and given back.
bool SharedStore::Impl::evict_one(SlotHold& slot, const KeyRef& own, EvictedKeys* evicted) {
  int32_t best_stripe = -1;
  uint64_t best_block = 0;
  uint32_t best_order = 0, best_hash = 0;
  RecordHeader best{};
  int32_t sampled = 0;
  // Stripes that hold sessions, each drawn at random (their counts read without locks). Not the
  // ones after a random start: ids crowd the stripes of a few shards (the first character picks
  // the shard), and the first stripes after a gap of empty ones would be drawn far more often
  // than the rest, evicting their newest sessions while older ones elsewhere stay.
  for (int32_t draws = 0; draws < 4 * kAllStripes && sampled < kEvictionStripes; ++draws) {
    const auto stripe = static_cast<int32_t>(random() % kAllStripes);
    if (header->stripes[stripe].sessions.load(std::memory_order_relaxed) == 0)
      continue;
    StripeHold hold(this, stripe);
    SharedTable& table = hold.table();
    if (hold.state().live == 0 || (hold.state().live == 1 && table.find(own.key) >= 0))
      continue;
    ++sampled;
    uint32_t seen = 0;
    uint32_t i = hold.state().cursor & (table.capacity() - 1);
    for (uint32_t n = 0; n < table.capacity() && seen < kEvictionSample; ++n) {
      const uint64_t block = table.block_at(i);
      if (block != 0) {
        const RecordHeader* r = SharedTable::record(base, block);
        const BlockHeader* b = at<BlockHeader>(base, block);
        const bool is_own =
            r->key_length == own.key.length && b->hash == own.key.hash &&
            std::memcmp(SharedTable::record_key(r), own.key.bytes, own.key.length) == 0;
        if (!is_own) {
          ++seen;
          if (best_stripe < 0 || older(r, b->counter, &best, best_order)) {
            best_stripe = stripe;
            best_block = block;
            best = *r;
            best_order = b->counter;
            best_hash = b->hash;
          }
        }
      }
      i = (i + 1) & (table.capacity() - 1);
    }
    hold.state().cursor = i;
  }
  if (best_stripe < 0)
    return false;
  uint64_t taken = 0;
  {
    StripeHold hold(this, best_stripe);
    const int64_t index = hold.table().find_block(best_hash, best_block);
    if (index >= 0)
      taken = hold.table().erase_at(static_cast<uint32_t>(index), slot.retiring(kEvicted));
  }
  if (taken == 0)
    return true;  // another call took it meanwhile: look again
  header->stripes[best_stripe].evicted.fetch_add(1, std::memory_order_relaxed);
  if (evicted != nullptr) {
    const RecordHeader* r = SharedTable::record(base, taken);
    evicted->add(SharedTable::record_key(r), r->key_length);
  }
  arena.release(taken);
  slot.clear_retiring(kEvicted);
  return true;
}

// Finds, in a walk of the blocks from a random one on, a run of blocks side by side that are
// free or records (not tables, not the key being written) adding up to `size`, and evicts its
// records: their blocks merge into one as they are given back. Each eviction counts.
bool SharedStore::Impl::evict_run(SlotHold& slot, uint32_t size, const KeyRef& own,
                                  EvictedKeys* evicted, int32_t* evictions) {
  struct Candidate {
    uint64_t block;
    uint32_t hash;
    int32_t stripe;
  };
  Candidate run[kRunRecords];
  int32_t n = 0;
  uint64_t run_bytes = 0;
  bool found = false;
  const uint64_t from = static_cast<uint64_t>(header->data_start) +
                        random() % static_cast<uint64_t>(header->max_bytes - header->data_start);
  for (int pass = 0; pass < 2 && !found; ++pass) {
    uint64_t bad = 0;
    n = 0;
    run_bytes = 0;
    // Only the headers are read (under the arena's mutex): a record's bytes may be being
    // written by its taker. One whose hash is the written key's breaks the run.
    arena.walk(
        [&](uint64_t offset, const BlockHeader& b) {
          if (found || (pass == 0 && offset < from))
            return;
          const BlockState state = Arena::state_of(b);
          const bool usable = state == kFree ||
                              (state == kRecordBlock && n < kRunRecords && b.hash != own.key.hash);
          if (!usable) {
            n = 0;
            run_bytes = 0;
            return;
          }
          if (state == kRecordBlock)
            run[n++] = {offset, b.hash, Arena::stripe_of(b)};
          run_bytes += b.size;
          found = run_bytes >= size;
        },
        &bad);
  }
  if (!found || n == 0)
    return false;
  // The last first, so that each block given back merges with those after it.
  for (int32_t k = n - 1; k >= 0; --k) {
    uint64_t taken = 0;
    {
      StripeHold hold(this, run[k].stripe);
      const int64_t index = hold.table().find_block(run[k].hash, run[k].block);
      if (index >= 0)
        taken = hold.table().erase_at(static_cast<uint32_t>(index), slot.retiring(kEvicted));
    }
    if (taken == 0)
      continue;  // in no table (being filled, or taken meanwhile)
    header->stripes[run[k].stripe].evicted.fetch_add(1, std::memory_order_relaxed);
    if (evicted != nullptr) {
      const RecordHeader* r = SharedTable::record(base, taken);
      evicted->add(SharedTable::record_key(r), r->key_length);
    }
    arena.release(taken);
    slot.clear_retiring(kEvicted);
    ++*evictions;
  }
  --*evictions;  // the caller counts one
  return true;
}

bool SharedStore::Impl::grow(SlotHold& slot, const KeyRef& key, int64_t oldest_kept,
                             EvictedKeys* evicted, bool* full, int32_t evictions_allowed) {
  uint64_t seen;
  uint32_t log2;
  {
    StripeHold hold(this, key.stripe);
    seen = hold.state().table;
    log2 = hold.table().wanted_log2();
  }
  const uint64_t fresh = allocate(slot, SharedTable::array_block_size(log2), kTableBlock, 1, key,
                                  oldest_kept, evicted, full, evictions_allowed);
  if (fresh == 0)
    return false;
  uint64_t retired = fresh;
  {
    StripeHold hold(this, key.stripe);
    if (hold.state().table == seen) {
      hold.table().name(slot.retiring(kOldTable), SharedTable::word_block(seen));
      retired = hold.table().rehash_into(fresh, log2);
    }
  }
  arena.release(retired);  // the old array, or ours when another call grew it first
  slot.clear_pending(1);
  slot.clear_retiring(kOldTable);
  return true;
}

// A hold looks at up to kExpireScan entries from the stripe's cursor and removes up to a
// slot's worth; `whole` goes on until every entry was looked at.
int64_t SharedStore::Impl::expire_stripe(int32_t stripe, int64_t oldest_kept, bool whole) {
  SlotHold slot(this);
  if (!slot.ok())
    return 0;
  int64_t removed = 0;
  uint64_t looked_in_all = 0;
  for (bool done = false; !done;) {
    uint64_t taken[kRetiringPerSlot];
    int32_t n = 0;
    {
      StripeHold hold(this, stripe);
      StripeState& st = hold.state();
      SharedTable& table = hold.table();
      if (st.oldest_bound >= oldest_kept || st.live == 0)
        break;
      const uint32_t mask = table.capacity() - 1;
      const uint32_t scan = std::min(table.capacity(), kExpireScan);
      int64_t oldest_left = std::numeric_limits<int64_t>::max();
      uint32_t i = st.cursor & mask, looked = 0;
      for (; looked < scan && n < kRetiringPerSlot; ++looked, i = (i + 1) & mask) {
        const uint64_t block = table.block_at(i);
        if (block == 0)
          continue;
        const int64_t stamp = SharedTable::record(base, block)->stamp;
        if (stamp < oldest_kept) {
          taken[n] = table.erase_at(i, slot.retiring(n));
          ++n;
        } else {
          oldest_left = std::min(oldest_left, stamp);
        }
      }
      st.cursor = i;
      looked_in_all += looked;
      if (looked == table.capacity())
        st.oldest_bound = oldest_left;  // the whole table seen in this hold
      done = n < kRetiringPerSlot && (!whole || looked_in_all >= table.capacity());
    }
    for (int32_t k = 0; k < n; ++k) {
      arena.release(taken[k]);
      slot.clear_retiring(k);
    }
    removed += n;
  }
  header->stripes[stripe].expired.fetch_add(removed, std::memory_order_relaxed);
  return removed;
}

}  // namespace tallowcask
