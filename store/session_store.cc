#include "store/session_store.h"

#include <cstring>
#include <thread>

#include "port/clock.h"
#include "port/heap.h"
#include "port/random.h"
#include "store/reclaim.h"

namespace tallowcask {
namespace {

bool holds_bytes(const SessionRecord* record, const char* bytes, int32_t length) {
  return record->length == length &&
         (length == 0 || std::memcmp(record->data(), bytes, static_cast<size_t>(length)) == 0);
}

bool expired(const SessionRecord* record, int64_t oldest_kept) {
  return record->stamp < oldest_kept;
}

// A record's sequence. It only ever orders writes within one second, where the wrap of the
// count does not matter.
uint32_t write_sequence() {
  return port::order_ticks();
}

}  // namespace

int64_t session_bytes(const SessionRecord* record) {
  return static_cast<int64_t>(port::heap_charge(record->allocated_size()));
}

ShardSnapshot::~ShardSnapshot() {
  clear();
  port::heap_free(entries_);
}

void ShardSnapshot::clear() {
  for (uint32_t i = 0; i < size_; ++i)
    release_record(const_cast<SessionRecord*>(entries_[i].record));
  size_ = 0;
}

bool ShardSnapshot::reserve(uint32_t capacity) {
  if (capacity <= capacity_)
    return true;
  auto* grown = static_cast<SnapshotEntry*>(port::heap_alloc(sizeof(SnapshotEntry) * capacity));
  if (grown == nullptr)
    return false;
  if (size_ > 0)
    std::memcpy(grown, entries_, sizeof(SnapshotEntry) * size_);
  port::heap_free(entries_);
  entries_ = grown;
  capacity_ = capacity;
  return true;
}

SessionStore::SessionStore() noexcept : hash_key_{port::random_u64(), port::random_u64()} {}

SessionStore::~SessionStore() {
  // Records are released after each batch's hold, as everywhere else.
  for (Stripe& s : stripes_) {
    SessionRecord* batch[256];
    bool complete = false;
    while (!complete) {
      uint32_t n;
      {
        port::ExclusiveLock hold(s.lock);
        n = s.table.remove_if([](const SessionRecord*) { return true; }, batch, 256, &complete);
      }
      for (uint32_t i = 0; i < n; ++i)
        release_record(batch[i]);
    }
  }
}

KeyView SessionStore::key_view(const char* key, uint32_t length) const {
  return {key, length, table_hash(hash_key_, key, length)};
}

// The stripe within the shard comes from the hash's top bits; the bucket uses its low bits.
SessionStore::KeyRef SessionStore::key_ref(const char* key) const {
  const KeyView view = key_view(key, static_cast<uint32_t>(std::strlen(key)));
  return {view, stripe_of(shard_of(key), view.hash)};
}

// Called before every exclusive hold ends, so that the lock-free readers of the figures see
// what the table holds.
void SessionStore::publish(Stripe& s) {
  s.figures.session_bytes.store(static_cast<int64_t>(s.table.record_bytes()),
                                std::memory_order_relaxed);
  s.figures.table_bytes.store(static_cast<int64_t>(s.table.overhead_bytes()),
                              std::memory_order_relaxed);
  s.figures.oldest_stamp.store(s.table.oldest_stamp_bound(), std::memory_order_relaxed);
}

// Looks the key up under the shared lock and returns the record with a reference taken for the
// caller, or null. An expired record is not handed out: *found_expired is set instead.
SessionRecord* SessionStore::acquire(const KeyRef& key, int64_t oldest_kept, bool* found_expired) {
  Stripe& s = stripes_[key.stripe];
  port::SharedLock hold(s.lock);
  SessionRecord* record = s.table.find(key.view);
  *found_expired = record != nullptr && expired(record, oldest_kept);
  if (record == nullptr || *found_expired)
    return nullptr;
  retain_record(record);
  return record;
}

// Removes the session if it is still stored and still expired (another request may have
// written it since the shared lock was dropped); counts it as expired.
void SessionStore::remove_if_expired(const KeyRef& key, int64_t oldest_kept) {
  Stripe& s = stripes_[key.stripe];
  SessionRecord* removed = nullptr;
  {
    port::ExclusiveLock hold(s.lock);
    const SessionRecord* record = s.table.find(key.view);
    if (record != nullptr && expired(record, oldest_kept)) {
      removed = s.table.remove(key.view);
      publish(s);
    }
  }
  if (removed != nullptr) {
    count_expired(key.stripe, 1);
    release_record(removed);
  }
}

SessionRecord* SessionStore::acquire_live(const KeyRef& key, int64_t oldest_kept) {
  bool found_expired = false;
  SessionRecord* record = acquire(key, oldest_kept, &found_expired);
  if (found_expired)
    remove_if_expired(key, oldest_kept);
  return record;
}

// What a put of `fresh` would add, the growth of the table it may set off included, and the
// bytes of the session it would replace (looked up without holding the lock past the lookup; a
// racing writer only makes this a little off).
SessionStore::PutBytes SessionStore::put_bytes(const KeyRef& key,
                                               const SessionRecord* fresh) const {
  PutBytes bytes{session_bytes(fresh), 0};
  const Stripe& s = stripes_[key.stripe];
  port::SharedLock hold(s.lock);
  if (const SessionRecord* old = s.table.find(key.view))
    bytes.replaced = session_bytes(old);
  else
    bytes.added += static_cast<int64_t>(s.table.growth_bytes());
  return bytes;
}

// Whether the table wants a larger bucket array that no other writer is already allocating;
// the caller then allocates it after unlocking (grow).
uint32_t SessionStore::wanted_growth(Stripe& s) {
  const uint32_t wanted = s.growing ? 0 : s.table.wanted_buckets();
  if (wanted != 0)
    s.growing = true;
  return wanted;
}

// Allocates a larger group array with no lock held and hands it to the table. Returns false
// when the heap refused: the table keeps its groups (they fill further) and a later write tries
// again.
bool SessionStore::grow(int32_t stripe, uint32_t buckets) {
  Stripe& s = stripes_[stripe];
  void* fresh = port::heap_alloc(StripeTable::block_bytes(buckets));
  void* retired = fresh;
  {
    port::ExclusiveLock hold(s.lock);
    if (fresh != nullptr)
      retired = s.table.grow_into(fresh, buckets);
    s.growing = false;
    publish(s);
  }
  port::heap_free(retired);
  return fresh != nullptr;
}

// A new key finds the stripe's table full only when its growth failed or is under way on
// another thread: the write grows the table itself, or lets the other writer finish, and tries
// again; it fails only when the heap refuses the larger array.
bool SessionStore::make_table_room(int32_t stripe, uint32_t growth) {
  if (growth != 0)
    return grow(stripe, growth);
  std::this_thread::yield();
  return true;
}

void SessionStore::reserve(int32_t shard, uint64_t sessions) {
  // Hashes spread a shard's sessions over its stripes evenly, give or take a few per cent.
  const uint64_t per_stripe = sessions / kStripes + sessions / kStripes / 16 + 8;
  const uint32_t wanted = StripeTable::buckets_for(per_stripe);
  for (int32_t stripe = shard * kStripes; stripe < (shard + 1) * kStripes; ++stripe) {
    Stripe& s = stripes_[stripe];
    bool grow_now;
    {
      port::ExclusiveLock hold(s.lock);
      grow_now = !s.growing && s.table.bucket_count() < wanted;
      if (grow_now)
        s.growing = true;
    }
    if (grow_now && !grow(stripe, wanted))
      return;
  }
}

// Starts loading the key's home group, so that the exclusive hold of a write finds it in the
// cache: an address-only hint (see StripeTable::prefetch_home) given before the write allocates
// and copies its bytes. (Loading the stored records too, under a shared hold, paid for itself
// on one thread but not on many: each such hold dirties a reader slot every writer then drains.)
void SessionStore::prefetch_home(const KeyRef& key) const {
  stripes_[key.stripe].table.prefetch_home(key.view.hash);
}

int SessionStore::put_key(const KeyRef& key, const char* bytes, int32_t length, int64_t stamp,
                          int64_t oldest_kept, EvictedKeys* evicted) {
  prefetch_home(key);
  SessionRecord* fresh = new_record(key.view.bytes, key.view.length, bytes, length, stamp);
  if (fresh == nullptr)
    return -1;
  if (max_bytes() > 0) {
    const PutBytes bytes = put_bytes(key, fresh);
    if (make_room(this, key.view.bytes, key.view.length, bytes.added, bytes.replaced, oldest_kept,
                  evicted) != 0) {
      release_record(fresh);
      return kStoreFull;
    }
  }
  Stripe& s = stripes_[key.stripe];
  SessionRecord* old = nullptr;
  fresh->sequence = write_sequence();
  for (;;) {
    bool stored = false;
    uint32_t growth;
    {
      port::ExclusiveLock hold(s.lock);
      if (s.table.has_room() || s.table.find(key.view) != nullptr) {
        old = s.table.swap_in(fresh, key.view.hash);
        stored = true;
      }
      growth = wanted_growth(s);
      publish(s);
    }
    if (stored) {
      if (growth != 0)
        grow(key.stripe, growth);
      break;
    }
    if (!make_table_room(key.stripe, growth)) {
      release_record(fresh);
      return -1;
    }
  }
  if (old != nullptr)
    release_record(old);
  return 0;
}

// The reference is parked in `hold` for as long as the allocator runs: an allocator that jumps
// out of the call leaves it there for the host to drop (store/fetch_hold.h).
int SessionStore::fetch(const char* key, const RequestAllocator& allocator, char** out,
                        int32_t* out_length, int64_t oldest_kept, FetchHold* hold) {
  if (hold != nullptr)
    drop_fetch_hold(hold);
  SessionRecord* record = acquire_live(key_ref(key), oldest_kept);
  if (record == nullptr)
    return -1;
  if (hold != nullptr)
    hold->record = record;
  char* copy;
  if (record->length != 0) {
    copy = static_cast<char*>(allocator.allocate(allocator.context, record->length));
    std::memcpy(copy, record->data(), static_cast<size_t>(record->length));
  } else {
    copy = allocator.empty_string(allocator.context);
  }
  *out = copy;
  *out_length = record->length;
  if (hold != nullptr)
    hold->record = nullptr;
  release_record(record);
  return 0;
}

// Answered under the shared lock: nothing of the record is read after it, so no reference is
// taken and dropped (two atomic writes to the record's count, on every strict-mode request).
bool SessionStore::contains(const char* key, int64_t oldest_kept) {
  const KeyRef ref = key_ref(key);
  bool found_expired = false;
  {
    Stripe& s = stripes_[ref.stripe];
    port::SharedLock hold(s.lock);
    const SessionRecord* record = s.table.find(ref.view);
    if (record != nullptr && !expired(record, oldest_kept))
      return true;
    found_expired = record != nullptr;
  }
  if (found_expired)
    remove_if_expired(ref, oldest_kept);
  return false;
}

int SessionStore::put(const char* key, const char* bytes, int32_t length, int64_t stamp,
                      int64_t oldest_kept, EvictedKeys* evicted) {
  return put_key(key_ref(key), bytes, length, stamp, oldest_kept, evicted);
}

// The comparison runs outside any lock, on a record we hold a reference to. The stamp is then
// refreshed only if that very record is still the one stored; otherwise another writer got in
// between and this call falls back to an ordinary put. An expired session is not acquired, so
// it is never refreshed: put replaces it.
int SessionStore::touch(const char* key, const char* bytes, int32_t length, int64_t stamp,
                        int64_t oldest_kept, TouchOutcome* outcome, EvictedKeys* evicted) {
  TouchOutcome done;
  const KeyRef ref = key_ref(key);
  SessionRecord* record = acquire_live(ref, oldest_kept);
  if (record != nullptr && holds_bytes(record, bytes, length)) {
    Stripe& s = stripes_[ref.stripe];
    port::ExclusiveLock hold(s.lock);
    if (s.table.find(ref.view) == record) {
      done.restamped = true;
      done.previous_stamp = record->stamp;
      s.table.restamp(record, stamp, write_sequence());
      publish(s);
    }
  }
  if (record != nullptr)
    release_record(record);
  if (outcome != nullptr)
    *outcome = done;
  return done.restamped ? 0 : put_key(ref, bytes, length, stamp, oldest_kept, evicted);
}

int SessionStore::erase(const char* key) {
  const KeyRef ref = key_ref(key);
  Stripe& s = stripes_[ref.stripe];
  SessionRecord* record;
  {
    port::ExclusiveLock hold(s.lock);
    record = s.table.remove(ref.view);
    publish(s);
  }
  if (record != nullptr)
    release_record(record);
  return 0;
}

SessionRecord* SessionStore::retain(const char* key, int64_t oldest_kept) {
  bool found_expired = false;
  return acquire(key_ref(key), oldest_kept, &found_expired);
}

bool SessionStore::restamp(const char* key, uint32_t length, const SessionRecord* expected,
                           int64_t stamp, int64_t* previous) {
  const KeyView view = key_view(key, length);
  Stripe& s = stripes_[stripe_of(shard_of(length == 0 ? "" : key), view.hash)];
  port::ExclusiveLock hold(s.lock);
  SessionRecord* record = s.table.find(view);
  if (record == nullptr || (expected != nullptr && record != expected))
    return false;
  if (previous != nullptr)
    *previous = record->stamp;
  s.table.restamp(record, stamp, write_sequence());
  publish(s);
  return true;
}

AddResult SessionStore::add_if_absent(SessionRecord* record) {
  const KeyView view = key_view(record->key(), record->key_length);
  const int32_t stripe =
      stripe_of(shard_of(record->key_length == 0 ? "" : record->key()), view.hash);
  Stripe& s = stripes_[stripe];
  record->sequence = write_sequence();
  for (;;) {
    bool stored = false;
    uint32_t growth;
    {
      port::ExclusiveLock hold(s.lock);
      if (s.table.find(view) != nullptr)
        return AddResult::kAlreadyStored;
      if (s.table.has_room()) {
        s.table.swap_in(record, view.hash);
        stored = true;
      }
      growth = wanted_growth(s);
      publish(s);
    }
    if (stored) {
      if (growth != 0)
        grow(stripe, growth);
      return AddResult::kAdded;
    }
    if (!make_table_room(stripe, growth))
      return AddResult::kNoRoom;
  }
}

void SessionStore::take_back(SessionRecord* record) {
  const KeyView view = key_view(record->key(), record->key_length);
  Stripe& s =
      stripes_[stripe_of(shard_of(record->key_length == 0 ? "" : record->key()), view.hash)];
  SessionRecord* removed = nullptr;
  {
    port::ExclusiveLock hold(s.lock);
    if (s.table.find(view) == record) {
      removed = s.table.remove(view);
      publish(s);
    }
  }
  if (removed != nullptr)
    release_record(removed);
}

// Each stripe's part is sized from a look at its count and the array grown before the lock is
// taken; if the stripe has grown past it meanwhile, the lock is dropped and the array enlarged.
int SessionStore::snapshot_shard(int32_t shard, ShardSnapshot* out) {
  out->clear();
  for (int32_t stripe = shard * kStripes; stripe < (shard + 1) * kStripes; ++stripe) {
    const Stripe& s = stripes_[stripe];
    uint32_t needed = 0;
    read_stripe(stripe, [&](const StripeTable& table) { needed = table.size(); });
    for (bool collected = false; !collected;) {
      if (!out->reserve(out->size_ + needed + needed / 8 + 16)) {
        out->clear();
        return -1;
      }
      port::SharedLock hold(s.lock);
      needed = s.table.size();
      if (out->size_ + needed > out->capacity_)
        continue;
      s.table.for_each([out](SessionRecord* record) {
        retain_record(record);
        out->entries_[out->size_++] = {record, record->stamp};
      });
      collected = true;
    }
  }
  return 0;
}

void SessionStore::count_expired(int32_t stripe, int64_t sessions) {
  stripes_[stripe].figures.expired.fetch_add(sessions, std::memory_order_relaxed);
}

void SessionStore::count_evicted(int32_t stripe, int64_t sessions) {
  stripes_[stripe].figures.evicted.fetch_add(sessions, std::memory_order_relaxed);
}

void SessionStore::set_max_bytes(int64_t max_bytes) {
  max_bytes_.store(max_bytes < 0 ? 0 : max_bytes, std::memory_order_relaxed);
}

int64_t SessionStore::heap_bytes() const {
  int64_t total = 0;
  for (const Stripe& s : stripes_) {
    total += s.figures.session_bytes.load(std::memory_order_relaxed) +
             s.figures.table_bytes.load(std::memory_order_relaxed);
  }
  return total;
}

int64_t SessionStore::table_bytes() const {
  int64_t total = 0;
  for (const Stripe& s : stripes_)
    total += s.figures.table_bytes.load(std::memory_order_relaxed);
  return total;
}

StoreFigures SessionStore::read_figures() const {
  StoreFigures figures;
  for (int32_t i = 0; i < kStripeCount; ++i) {
    const StripeFigures& stripe = stripes_[i].figures;
    figures.bytes += stripe.session_bytes.load(std::memory_order_relaxed) +
                     stripe.table_bytes.load(std::memory_order_relaxed);
    figures.expired += stripe.expired.load(std::memory_order_relaxed);
    figures.evicted += stripe.evicted.load(std::memory_order_relaxed);
    read_stripe(i, [&](const StripeTable& table) {
      figures.shard_sessions[i / kStripes] += table.size();
      figures.sessions += table.size();
    });
  }
  figures.max_memory = max_bytes();
  return figures;
}

uint64_t SessionStore::size() const {
  uint64_t total = 0;
  for (int32_t shard = 0; shard < kShardCount; ++shard)
    read_shard(shard, [&](const StripeTable& table) { total += table.size(); });
  return total;
}

}  // namespace tallowcask
