// The store's operations over the mapping: each holds one stripe's mutex at a time, for table
// lookups and updates and the copy of one session's bytes; blocks are taken before and given
// back after, named in the operation's thread slot while they are its own.
#include "shared_store/shared_store.h"

#include <cstring>
#include <limits>

#include "port/clock.h"
#include "port/heap.h"
#include "port/random.h"
#include "port/shared_file.h"
#include "shared_store/store_impl.h"

namespace tallowcask {
namespace {

using namespace shared;

constexpr int32_t kFetchTries = 16;
constexpr int32_t kEvictionStripes = 8;
constexpr uint32_t kEvictionSample = 16;
constexpr uint32_t kExpireScan = 4096;  // entries one hold looks at
constexpr int64_t kReapEveryMs = 1000;
constexpr uint32_t kLargestRecord = uint32_t{1} << 31;
constexpr int32_t kCrowdedEvictions = 0;
// Evictions by sample before a block larger than kSmallBlock is made by evicting neighbours.
constexpr int32_t kSampledEvictions = 8;
constexpr uint32_t kSmallBlock = 512;
constexpr int32_t kRunRecords = 64;

thread_local uint64_t random_state = 0;
thread_local int32_t slot_hint = -1;

uint64_t next_random() {
  uint64_t& state = random_state;
  if (state == 0)
    state = port::random_u64() | 1;
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// By stamp, then by allocation number: the order of writing within one second.
bool older(const RecordHeader* a, uint32_t a_order, const RecordHeader* b, uint32_t b_order) {
  return a->stamp != b->stamp ? a->stamp < b->stamp : static_cast<int32_t>(a_order - b_order) < 0;
}

}  // namespace

// ---- pieces ----

// A forked child starts its own random draws and slot search: with the parent's, every child
// of one parent would look for a slot at the same place and keep taking each other's.
void SharedStore::Impl::forget_thread_state() {
  random_state = 0;
  slot_hint = -1;
}

int32_t SharedStore::Impl::stripe_of(const char* key, uint32_t length, uint32_t hash) const {
  return shard_of(length == 0 ? "" : key) * kStripesPerShard + static_cast<int32_t>(hash >> 28);
}

SharedStore::Impl::KeyRef SharedStore::Impl::key_ref(const char* key, uint32_t length) const {
  const uint32_t hash = table_hash(header->hash_key, key, length);
  return {{key, length, hash}, stripe_of(key, length, hash)};
}

// Starts loading the entries where the key's probe begins, before the mutex is taken, so that
// the hold does not wait for them: an address-only hint from the table word (one atomic load),
// harmless if the table is switched meanwhile.
void SharedStore::Impl::prefetch_home(const KeyRef& key) const {
  const uint64_t word = __atomic_load_n(&header->stripes[key.stripe].table, __ATOMIC_RELAXED);
  const uint32_t mask = (uint32_t{1} << SharedTable::word_log2(word)) - 1;
  __builtin_prefetch(base + SharedTable::word_block(word) + sizeof(BlockHeader) +
                     uint64_t{key.key.hash & mask} * 8);
}

SharedStore::Impl::StripeHold::StripeHold(Impl* store, int32_t stripe)
    : state_(&store->header->stripes[stripe]), guard_(&state_->mutex), table_(store->base, state_) {
  if (guard_.holder_died()) {
    table_.recount();
    store->header->locks_recovered.fetch_add(1, std::memory_order_relaxed);
  }
}

SharedStore::Impl::SlotHold::SlotHold(Impl* store) : store_(store) {
  if (slot_hint < 0)
    slot_hint = static_cast<int32_t>(next_random() % kMaxSlots);
  index_ = store->entry < 0 ? -1 : claim_slot(store->header, store->entry, slot_hint);
  if (index_ >= 0)
    slot_hint = index_;
}

SharedStore::Impl::SlotHold::~SlotHold() {
  if (index_ >= 0)
    release_slot(store_->header, index_);
}

void SharedStore::Impl::maybe_reap() {
  const int64_t now = port::monotonic_ms();
  int64_t last = header->last_reap_ms.load(std::memory_order_relaxed);
  if (now - last < kReapEveryMs ||
      !header->last_reap_ms.compare_exchange_strong(last, now, std::memory_order_relaxed))
    return;
  reap_processes(
      header, &arena, fd, entry,
      [](void* self, uint64_t block) { return static_cast<Impl*>(self)->held_by_table(block); },
      this);
}

// A table holds a record block when the entry its stripe's table has for it points there, and a
// table block when its stripe's table is it; a block still being filled is in no table.
bool SharedStore::Impl::held_by_table(uint64_t block) {
  const BlockHeader& h = *at<BlockHeader>(base, block);
  if (!Arena::header_checks(h) || Arena::state_of(h) == kFree)
    return false;
  const uint32_t hash = Arena::hash_of(h);
  const BlockState state = Arena::state_of(h);
  StripeHold hold(this, Arena::stripe_of(h));
  if (state == kTableBlock)
    return hold.table().table_block() == block;
  return hold.table().find_block(hash, block) >= 0;
}

// ---- making room ----

uint64_t SharedStore::Impl::allocate(SlotHold& slot, uint32_t size, BlockState state, int which,
                                     const KeyRef& own, int64_t oldest_kept, EvictedKeys* evicted,
                                     bool* full, int32_t evictions_allowed) {
  *full = false;
  // One that could not fit beside the header and the tables even alone is refused at once.
  if (size > header->max_bytes - header->data_start) {
    *full = true;
    return 0;
  }
  bool expired_once = false;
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
    const bool evicted_some = evictions < kSampledEvictions || size <= kSmallBlock
                                  ? evict_one(slot, own, evicted)
                                  : evict_run(slot, size, own, evicted, &evictions);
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
  // Stripes that hold sessions, from a random one on (their counts read without locks).
  const int32_t start = static_cast<int32_t>(next_random() % kAllStripes);
  for (int32_t n = 0; n < kAllStripes && sampled < kEvictionStripes; ++n) {
    const int32_t stripe = (start + n) % kAllStripes;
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
  const uint64_t from =
      static_cast<uint64_t>(header->data_start) +
      next_random() % static_cast<uint64_t>(header->max_bytes - header->data_start);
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

void SharedStore::Impl::remove_if_expired(const KeyRef& key, int64_t oldest_kept) {
  SlotHold slot(this);
  if (!slot.ok())
    return;
  uint64_t taken = 0;
  {
    StripeHold hold(this, key.stripe);
    const int64_t index = hold.table().find(key.key);
    if (index >= 0 && hold.table().record_at(static_cast<uint32_t>(index))->stamp < oldest_kept)
      taken = hold.table().erase_at(static_cast<uint32_t>(index), slot.retiring(kReplaced));
  }
  if (taken != 0) {
    header->stripes[key.stripe].expired.fetch_add(1, std::memory_order_relaxed);
    arena.release(taken);
  }
}

int SharedStore::Impl::put_key(const KeyRef& key, const char* bytes, int32_t length, int64_t stamp,
                               int64_t oldest_kept, EvictedKeys* evicted) {
  if (length < 0 || uint64_t{key.key.length} + static_cast<uint64_t>(length) >= kLargestRecord)
    return -1;
  prefetch_home(key);
  maybe_reap();
  SlotHold slot(this);
  if (!slot.ok())
    return -1;
  const uint32_t size = record_block_size(key.key.length, length);
  bool full = false;
  uint64_t block = take_spare(slot, size, key);
  if (block == 0)
    block = allocate(slot, size, kRecordBlock, 0, key, oldest_kept, evicted, &full,
                     kMaxEvictionsPerPut);
  if (block == 0)
    return full ? kStoreFull : -1;
  RecordHeader* r = SharedTable::record(base, block);
  r->stamp = stamp;
  r->length = length;
  r->key_length = key.key.length;
  char* into = reinterpret_cast<char*>(r + 1);
  if (key.key.length != 0)
    std::memcpy(into, key.key.bytes, key.key.length);
  if (length != 0)
    std::memcpy(into + key.key.length, bytes, static_cast<size_t>(length));
  // A table with no room grows. At the cap a larger array needs room in one piece, which
  // evicting scattered sessions may take many evictions to make: the array is looked for
  // without evicting, the key goes into the table more crowded when there is none, and only a
  // table crowded too evicts for its array.
  uint64_t replaced = 0;
  for (int32_t round = 0;; ++round) {
    bool stored;
    {
      StripeHold hold(this, key.stripe);
      stored =
          hold.table().put(key.key, block, stamp, &replaced, slot.retiring(kReplaced), round > 0);
    }
    if (stored)
      break;
    if (!grow(slot, key, oldest_kept, evicted, &full,
              round == 0 ? kCrowdedEvictions : kMaxEvictionsPerPut) &&
        round > 0) {
      arena.release(block);
      return full ? kStoreFull : -1;
    }
  }
  slot.clear_pending(0);
  if (replaced != 0)
    keep_spare(slot, replaced, kReplaced);
  return 0;
}

uint64_t SharedStore::Impl::take_spare(SlotHold& slot, uint32_t size, const KeyRef& key) {
  NamedBlock* spare = slot.spare();
  const uint64_t block = spare->offset.load(std::memory_order_acquire);
  if (block == 0)
    return 0;
  BlockHeader* h = at<BlockHeader>(base, block);
  const uint32_t have = __atomic_load_n(&h->size, __ATOMIC_RELAXED);
  if (have < size || have > size + size / 8 + 64)
    return 0;
  NamedBlock* pending = slot.pending(0);
  pending->counter.store(spare->counter.load(std::memory_order_relaxed), std::memory_order_relaxed);
  pending->offset.store(block, std::memory_order_release);
  spare->offset.store(0, std::memory_order_release);
  // In no table and ours alone: its key's hash and stripe change with single stores.
  __atomic_store_n(&h->hash, key.key.hash, __ATOMIC_RELAXED);
  __atomic_store_n(&h->tag, block_tag(kRecordBlock, key.stripe), __ATOMIC_RELEASE);
  return block;
}

// The spare it had is given back before the new one is named: a death between leaves the old
// one named by a number it no longer has, which the reaper then leaves alone.
void SharedStore::Impl::keep_spare(SlotHold& slot, uint64_t block, int which) {
  constexpr uint32_t kLargestSpare = 16 << 10;
  NamedBlock* spare = slot.spare();
  if (Arena::state_of(*at<BlockHeader>(base, block)) != kRecordBlock ||
      at<BlockHeader>(base, block)->size > kLargestSpare) {
    arena.release(block);
    slot.clear_retiring(which);
    return;
  }
  if (const uint64_t previous = spare->offset.load(std::memory_order_acquire); previous != 0)
    arena.release(previous);
  spare->counter.store(Arena::counter_of(*at<BlockHeader>(base, block)), std::memory_order_relaxed);
  spare->offset.store(block, std::memory_order_release);
  slot.clear_retiring(which);
}

// ---- the calls ----

int SharedStore::fetch(const char* key, uint32_t key_length, const RequestAllocator& allocator,
                       char** out, int32_t* out_length, int64_t oldest_kept) {
  Impl* s = impl_;
  if (!s->ready())
    return -1;
  const Impl::KeyRef ref = s->key_ref(key, key_length);
  s->prefetch_home(ref);
  char* buffer = nullptr;
  int32_t capacity = 0;
  // The length is learnt under the mutex, the memory had with none held (the host's allocator
  // may jump out of the call), and the bytes copied under it again if they still fit.
  for (int32_t tries = 0; tries < kFetchTries; ++tries) {
    int32_t length = -1;
    bool expired = false, copied = false;
    {
      Impl::StripeHold hold(s, ref.stripe);
      const int64_t index = hold.table().find(ref.key);
      if (index >= 0) {
        const RecordHeader* r = hold.table().record_at(static_cast<uint32_t>(index));
        length = r->length;
        expired = r->stamp < oldest_kept;
        if (!expired && length > 0 && length <= capacity) {
          std::memcpy(buffer, shared::SharedTable::record_key(r) + r->key_length,
                      static_cast<size_t>(length));
          copied = true;
        }
      }
    }
    if (length < 0 || expired || length == 0) {
      if (buffer != nullptr)
        allocator.release(allocator.context, buffer);
      if (expired)
        s->remove_if_expired(ref, oldest_kept);
      if (length != 0 || expired)
        return -1;
      *out = allocator.empty_string(allocator.context);
      *out_length = 0;
      return 0;
    }
    if (copied) {
      *out = buffer;
      *out_length = length;
      return 0;
    }
    buffer = static_cast<char*>(
        buffer == nullptr
            ? allocator.allocate(allocator.context, static_cast<size_t>(length))
            : allocator.reallocate(allocator.context, buffer, static_cast<size_t>(length)));
    capacity = length;
  }
  if (buffer != nullptr)
    allocator.release(allocator.context, buffer);
  return -1;
}

bool SharedStore::contains(const char* key, uint32_t key_length, int64_t oldest_kept) {
  Impl* s = impl_;
  if (!s->ready())
    return false;
  const Impl::KeyRef ref = s->key_ref(key, key_length);
  s->prefetch_home(ref);
  bool expired = false;
  {
    Impl::StripeHold hold(s, ref.stripe);
    const int64_t index = hold.table().find(ref.key);
    if (index < 0)
      return false;
    expired = hold.table().record_at(static_cast<uint32_t>(index))->stamp < oldest_kept;
    if (!expired)
      return true;
  }
  s->remove_if_expired(ref, oldest_kept);
  return false;
}

int SharedStore::put(const char* key, uint32_t key_length, const char* bytes, int32_t length,
                     int64_t stamp, int64_t oldest_kept, EvictedKeys* evicted) {
  if (!impl_->ready())
    return -1;
  return impl_->put_key(impl_->key_ref(key, key_length), bytes, length, stamp, oldest_kept,
                        evicted);
}

// Equal bytes of a session not expired only get the new stamp, in place under the mutex;
// anything else is a put.
int SharedStore::touch(const char* key, uint32_t key_length, const char* bytes, int32_t length,
                       int64_t stamp, int64_t oldest_kept, TouchOutcome* outcome,
                       EvictedKeys* evicted) {
  Impl* s = impl_;
  TouchOutcome done;
  if (!s->ready())
    return -1;
  const Impl::KeyRef ref = s->key_ref(key, key_length);
  s->prefetch_home(ref);
  bool expired = false;
  {
    Impl::StripeHold hold(s, ref.stripe);
    const int64_t index = hold.table().find(ref.key);
    if (index >= 0) {
      RecordHeader* r = hold.table().record_at(static_cast<uint32_t>(index));
      expired = r->stamp < oldest_kept;
      if (!expired && r->length == length &&
          (length == 0 || std::memcmp(shared::SharedTable::record_key(r) + r->key_length, bytes,
                                      static_cast<size_t>(length)) == 0)) {
        done.restamped = true;
        done.previous_stamp = r->stamp;
        r->stamp = stamp;
        hold.state().oldest_bound = std::min(hold.state().oldest_bound, stamp);
      }
    }
  }
  if (outcome != nullptr)
    *outcome = done;
  if (expired)
    s->remove_if_expired(ref, oldest_kept);  // counted as expired, as a read would
  return done.restamped ? 0 : s->put_key(ref, bytes, length, stamp, oldest_kept, evicted);
}

int SharedStore::erase(const char* key, uint32_t key_length) {
  Impl* s = impl_;
  if (!s->ready())
    return -1;
  s->maybe_reap();
  const Impl::KeyRef ref = s->key_ref(key, key_length);
  s->prefetch_home(ref);
  Impl::SlotHold slot(s);
  if (!slot.ok())
    return -1;
  uint64_t taken = 0;
  {
    Impl::StripeHold hold(s, ref.stripe);
    const int64_t index = hold.table().find(ref.key);
    if (index >= 0)
      taken = hold.table().erase_at(static_cast<uint32_t>(index), slot.retiring(Impl::kReplaced));
  }
  if (taken != 0)
    s->keep_spare(slot, taken, Impl::kReplaced);
  return 0;
}

int64_t SharedStore::expire_step(int64_t oldest_kept, int32_t budget) {
  if (!impl_->ready())
    return 0;
  int64_t removed = 0;
  for (int32_t n = 0; n < budget; ++n) {
    const uint32_t s = impl_->header->expire_cursor.fetch_add(1, std::memory_order_relaxed);
    removed +=
        impl_->expire_stripe(static_cast<int32_t>(s % shared::kAllStripes), oldest_kept, false);
  }
  return removed;
}

int64_t SharedStore::expire_all(int64_t oldest_kept) {
  if (!impl_->ready())
    return 0;
  int64_t removed = 0;
  for (int32_t stripe = 0; stripe < shared::kAllStripes; ++stripe)
    removed += impl_->expire_stripe(stripe, oldest_kept, true);
  return removed;
}

// Each stripe's records are copied in one hold into a buffer sized beforehand, then made
// private records with no lock held.
int SharedStore::snapshot_shard(int32_t shard, ShardSnapshot* out) {
  Impl* s = impl_;
  out->clear();
  if (!s->ready())
    return -1;
  for (int32_t stripe = shard * shared::kStripesPerShard;
       stripe < (shard + 1) * shared::kStripesPerShard; ++stripe) {
    int64_t bytes;
    uint32_t live;
    {
      Impl::StripeHold hold(s, stripe);
      bytes = hold.state().bytes;
      live = hold.state().live;
    }
    for (bool collected = false; !collected;) {
      const int64_t room = bytes + bytes / 8 + 64;
      char* buffer = static_cast<char*>(port::heap_alloc(static_cast<size_t>(room)));
      if (buffer == nullptr || !out->reserve(out->size_ + live + live / 8 + 16)) {
        port::heap_free(buffer);
        out->clear();
        return -1;
      }
      int64_t used = 0;
      {
        Impl::StripeHold hold(s, stripe);
        bytes = hold.state().bytes;
        live = hold.state().live;
        if (bytes <= room && out->size_ + live <= out->capacity_) {
          shared::SharedTable& table = hold.table();
          for (uint32_t i = 0; i < table.capacity(); ++i) {
            const uint64_t block = table.block_at(i);
            if (block == 0)
              continue;
            const RecordHeader* r = shared::SharedTable::record(s->base, block);
            const int64_t n =
                static_cast<int64_t>(sizeof(RecordHeader) + r->key_length) + r->length;
            std::memcpy(buffer + used, r, static_cast<size_t>(n));
            used += (n + 7) & ~int64_t{7};
          }
          collected = true;
        }
      }
      for (int64_t at = 0; collected && at < used;) {
        RecordHeader r;
        std::memcpy(&r, buffer + at, sizeof r);
        const char* key = buffer + at + sizeof r;
        SessionRecord* record =
            new_record(key, r.key_length, key + r.key_length, r.length, r.stamp);
        if (record == nullptr) {
          port::heap_free(buffer);
          out->clear();
          return -1;
        }
        out->entries_[out->size_++] = {record, r.stamp};
        at += (static_cast<int64_t>(sizeof r + r.key_length) + r.length + 7) & ~int64_t{7};
      }
      port::heap_free(buffer);
    }
  }
  return 0;
}

StoreFigures SharedStore::read_figures() const {
  StoreFigures figures;
  for (int32_t i = 0; i < shared::kAllStripes; ++i) {
    const shared::StripeState& st = impl_->header->stripes[i];
    const int64_t sessions = st.sessions.load(std::memory_order_relaxed);
    const uint64_t word = __atomic_load_n(&st.table, __ATOMIC_RELAXED);
    figures.sessions += sessions;
    figures.shard_sessions[i / shared::kStripesPerShard] += sessions;
    figures.bytes += st.session_bytes.load(std::memory_order_relaxed) +
                     shared::SharedTable::array_block_size(shared::SharedTable::word_log2(word));
    figures.expired += st.expired.load(std::memory_order_relaxed);
    figures.evicted += st.evicted.load(std::memory_order_relaxed);
  }
  figures.max_memory = impl_->header->max_bytes;
  return figures;
}

uint64_t SharedStore::size() const {
  uint64_t total = 0;
  for (const shared::StripeState& st : impl_->header->stripes)
    total += static_cast<uint64_t>(st.sessions.load(std::memory_order_relaxed));
  return total;
}

int64_t SharedStore::max_bytes() const {
  return impl_->header->max_bytes;
}

SharedStoreStats SharedStore::stats() const {
  const shared::MappingHeader* h = impl_->header;
  return {h->processes_reaped.load(std::memory_order_relaxed),
          h->blocks_reclaimed.load(std::memory_order_relaxed),
          h->locks_recovered.load(std::memory_order_relaxed)};
}

int32_t SharedStore::processes() const {
  return shared::count_processes(impl_->header);
}

int32_t SharedStore::reap_dead() {
  Impl* s = impl_;
  if (!s->ready())
    return 0;
  s->header->last_reap_ms.store(port::monotonic_ms(), std::memory_order_relaxed);
  return shared::reap_processes(
             s->header, &s->arena, s->fd, s->entry,
             [](void* self, uint64_t block) {
               return static_cast<Impl*>(self)->held_by_table(block);
             },
             s)
      .processes;
}

}  // namespace tallowcask
