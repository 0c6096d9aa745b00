// The store's operations over the mapping: each holds one stripe's mutex at a time, for table
// lookups and updates and the copy of one session's bytes; blocks are taken before and given
// back after, named in the operation's thread slot while they are its own.
#include "shared_store/shared_store.h"

#include <time.h>

#include <cstring>
#include <limits>

#include "port/clock.h"
#include "port/heap.h"
#include "port/random.h"
#include "port/shared_file.h"
#include "shared_store/store_impl.h"

#if defined(__SANITIZE_THREAD__)
#define TALLOWCASK_SHARED_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TALLOWCASK_SHARED_TSAN 1
#endif
#endif
#ifndef TALLOWCASK_SHARED_TSAN
#define TALLOWCASK_SHARED_TSAN 0
#endif

namespace tallowcask {
namespace {

using namespace shared;

constexpr int32_t kFetchTries = 16;
constexpr int64_t kReapEveryMs = 1000;
constexpr uint32_t kLargestRecord = uint32_t{1} << 31;
constexpr int32_t kCrowdedEvictions = 0;  // a table's growth evicts only once it is crowded

thread_local uint64_t random_state = 0;
thread_local int32_t slot_hint = -1;
// The length of the session this thread's last fetch found: a fetch asks the host for that
// much before it takes the stripe's mutex, so that it copies in its first hold instead of
// learning the length in one and copying in a second. Sessions past kLargestGuess are not
// guessed at, so that a large one read once costs no later fetch more than it needs.
thread_local int32_t fetch_guess = 0;
constexpr int32_t kLargestGuess = 64 << 10;

// A prefetch that asks for the line in a state this core may write (x86's PREFETCHW; an older
// processor without it runs it as a no-op), so that the lock's compare-and-swap or the counts'
// stores that follow do not wait for another core to give the line up.
inline void prefetch_for_write(const void* address) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(address)));
#else
  __builtin_prefetch(address, 1);
#endif
}

// The reaper's clock: a coarse one (a few milliseconds' resolution) is plenty for a round once a
// second, and reading it costs a write a fraction of what the precise clock does.
int64_t reap_clock_ms() {
#if defined(CLOCK_MONOTONIC_COARSE)
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) == 0)
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
#endif
  return port::monotonic_ms();
}

uint64_t next_random() {
  uint64_t& state = random_state;
  if (state == 0)
    state = port::random_u64() | 1;
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

}  // namespace

// ---- pieces ----

// A forked child starts its own random draws and slot search: with the parent's, every child
// of one parent would look for a slot at the same place and keep taking each other's.
void SharedStore::Impl::forget_thread_state() {
  random_state = 0;
  slot_hint = -1;
}

uint64_t SharedStore::Impl::random() {
  return next_random();
}

int32_t SharedStore::Impl::stripe_of(const char* key, uint32_t length, uint32_t hash) const {
  return shard_of(length == 0 ? "" : key) * kStripesPerShard + static_cast<int32_t>(hash >> 28);
}

SharedStore::Impl::KeyRef SharedStore::Impl::key_ref(const char* key, uint32_t length) const {
  const uint32_t hash = table_hash(header->hash_key, key, length);
  return {{key, length, hash}, stripe_of(key, length, hash)};
}

// Starts loading what the stripe's hold will touch before its mutex is taken, so that the hold
// does not wait for memory: the mutex's line and, for a write, the counts' line, both asked for
// with the intent to write (each was last written by whichever core held the stripe last), and
// the entries where the key's probe begins, found from the table's hint (on a line only growth
// writes). Address-only hints, harmless if the table is switched meanwhile.
void SharedStore::Impl::prefetch_home(const KeyRef& key, bool write) const {
  StripeState& stripe = header->stripes[key.stripe];
  prefetch_for_write(&stripe.mutex);
  if (write)
    prefetch_for_write(&stripe.table);
  const uint64_t word = header->table_hints[key.stripe].load(std::memory_order_relaxed);
  const uint32_t mask = (uint32_t{1} << SharedTable::word_log2(word)) - 1;
  __builtin_prefetch(base + SharedTable::word_block(word) + sizeof(BlockHeader) +
                     uint64_t{key.key.hash & mask} * 8);
}

// Starts loading the key's stored record (its header and key, which the hold compares before
// it replaces it) while the write's own bytes are still on their way out of the core: the
// entries of the probe's start are read with no lock, from the table's hint, and the first
// whose tag is the key's is prefetched. The entries may be those of an array given back and
// reused meanwhile (the hint names a table that was, and the file never shrinks, so the reads
// stay inside it): what is read only picks an address to prefetch, and a wrong one costs
// nothing but the prefetch. ThreadSanitizer would see those reads race with the writes of the
// block's next use, which they do by design, so its builds go without.
void SharedStore::Impl::prefetch_record(const KeyRef& key) const {
#if !TALLOWCASK_SHARED_TSAN
  constexpr uint32_t kLooked = 4;
  const uint64_t word = header->table_hints[key.stripe].load(std::memory_order_relaxed);
  const uint32_t mask = (uint32_t{1} << SharedTable::word_log2(word)) - 1;
  const uint64_t* entries = at<uint64_t>(base, SharedTable::word_block(word) + sizeof(BlockHeader));
  const uint64_t tag = SharedTable::tag_of(key.key.hash);
  uint32_t i = key.key.hash & mask;
  for (uint32_t n = 0; n < kLooked && n <= mask; ++n, i = (i + 1) & mask) {
    const uint64_t e = __atomic_load_n(&entries[i], __ATOMIC_RELAXED);
    if (e == SharedTable::kEmpty)
      return;
    if (SharedTable::holds_record(e) && (e >> 37) == tag) {
      const char* block = base + SharedTable::entry_block(e);
      __builtin_prefetch(block);
      __builtin_prefetch(block + 63);  // the key's start may lie on the next line
      return;
    }
  }
#else
  (void)key;
#endif
}

SharedStore::Impl::StripeHold::StripeHold(Impl* store, int32_t stripe)
    : state_(&store->header->stripes[stripe]),
      guard_(&state_->mutex),
      table_(store->base, state_, &store->header->table_hints[stripe]) {
  if (guard_.holder_died()) {
    table_.recount();
    store->header->locks_recovered.fetch_add(1, std::memory_order_relaxed);
  }
}

SharedStore::Impl::SlotHold::SlotHold(Impl* store) : store_(store) {
  if (slot_hint < 0)
    slot_hint = static_cast<int32_t>(next_random() % kMaxSlots);
  index_ = store->entry < 0 ? -1 : claim_slot(store->header, store->entry, slot_hint);
  if (index_ < 0 && store->entry >= 0) {
    // Every slot taken: those of processes that died are given back at once (not at the next
    // round of the reaper), then one more try.
    store->reap_now();
    index_ = claim_slot(store->header, store->entry, slot_hint);
  }
  if (index_ >= 0)
    slot_hint = index_;
}

void SharedStore::Impl::reap_now() {
  header->last_reap_ms.store(reap_clock_ms(), std::memory_order_relaxed);
  reap_processes(
      header, &arena, fd, entry,
      [](void* self, uint64_t block) { return static_cast<Impl*>(self)->held_by_table(block); },
      this);
}

SharedStore::Impl::SlotHold::~SlotHold() {
  if (index_ >= 0)
    release_slot(store_->header, index_);
}

void SharedStore::Impl::maybe_reap() {
  const int64_t now = reap_clock_ms();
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
  prefetch_home(key, true);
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
  prefetch_record(key);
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
  s->prefetch_home(ref, false);
  char* buffer = nullptr;
  int32_t capacity = 0;
  if (fetch_guess > 0) {
    capacity = fetch_guess;
    buffer =
        static_cast<char*>(allocator.allocate(allocator.context, static_cast<size_t>(capacity)));
  }
  s->prefetch_record(ref);
  // The memory is had with no lock held (the host's allocator may jump out of the call): as
  // much as the last fetch found first, then, when the session does not fit it, as much as the
  // hold found, and the bytes copied in the next hold if they still fit.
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
      fetch_guess = length <= kLargestGuess ? length : 0;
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
  s->prefetch_home(ref, false);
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
  s->prefetch_home(ref, true);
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
  s->prefetch_home(ref, true);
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

int64_t SharedStore::header_bytes() {
  return shared::data_start_offset();
}

void* SharedStore::journal_area() {
  static_assert(sizeof(shared::MappingHeader::journal_area) == kJournalAreaBytes);
  return impl_->header->journal_area;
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
  s->header->last_reap_ms.store(reap_clock_ms(), std::memory_order_relaxed);
  return shared::reap_processes(
             s->header, &s->arena, s->fd, s->entry,
             [](void* self, uint64_t block) {
               return static_cast<Impl*>(self)->held_by_table(block);
             },
             s)
      .processes;
}

}  // namespace tallowcask
