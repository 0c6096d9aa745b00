#include "store/stripe_table.h"

#include <cstring>

#include "port/heap.h"

namespace tallowcask {
namespace {

// The hash's low kIndexBits bits pick the home group, the next seven the tag (the bits above
// kOwnHashBits pick the store's stripe, the same in every record of a table).
constexpr uint32_t kIndexBits = StripeTable::kOwnHashBits - 7;
constexpr uint8_t kSaturated = 255;

uint8_t tag_of(uint32_t hash) {
  return static_cast<uint8_t>(0x80u | ((hash >> kIndexBits) & 0x7fu));
}

bool same_key(const SessionRecord* record, const KeyView& key) {
  return record->key_length == key.length && std::memcmp(record->key(), key.bytes, key.length) == 0;
}

uint64_t charge(const SessionRecord* record) {
  return port::heap_charge(record->allocated_size());
}

// How many records `count` groups hold before the table asks to grow: 7/8 of the slots.
uint64_t fill_limit(uint64_t count) {
  return count * StripeTable::kGroupSlots * 7 / 8;
}

uint32_t next_count(uint32_t count) {
  return count < StripeTable::kFirstGrowth ? StripeTable::kFirstGrowth : count + count / 2;
}

StripeTable::Group* aligned_groups(void* block) {
  const auto address = reinterpret_cast<uintptr_t>(block);
  const uintptr_t align = alignof(StripeTable::Group);
  return reinterpret_cast<StripeTable::Group*>((address + align - 1) & ~(align - 1));
}

// Puts a record into the first group with a free slot from its home on; every full group passed
// counts it. The caller makes sure there is a free slot.
void insert(StripeTable::Group* groups, uint32_t count, uint32_t home, SessionRecord* record) {
  const uint8_t tag = tag_of(record->hash);
  for (uint32_t g = home;;) {
    StripeTable::Group& group = groups[g];
    for (uint32_t i = 0; i < StripeTable::kGroupSlots; ++i) {
      if (group.tags[i] == 0) {
        group.tags[i] = tag;
        group.slots[i] = record;
        return;
      }
    }
    if (group.overflow != kSaturated)
      ++group.overflow;
    if (++g == count)
      g = 0;
  }
}

uint32_t home_in(uint32_t hash, uint32_t count) {
  const uint64_t index = hash & ((1u << kIndexBits) - 1);
  return static_cast<uint32_t>((index * count) >> kIndexBits);
}

}  // namespace

StripeTable::StripeTable() noexcept
    : groups_(&first_group_),
      block_(nullptr),
      group_count_(1),
      size_(0),
      record_bytes_(0),
      oldest_bound_(kNoStamp),
      hint_groups_(&first_group_),
      hint_count_(1),
      first_group_{} {}

StripeTable::~StripeTable() {
  port::heap_free(block_);
}

uint32_t StripeTable::home_of(uint32_t hash) const {
  return home_in(hash, group_count_);
}

// Groups from the key's home on, until the key is found or a group no key overflowed past.
StripeTable::Place StripeTable::locate(const KeyView& key) const {
  const uint8_t tag = tag_of(key.hash);
  uint32_t g = home_of(key.hash);
  for (uint32_t probed = 0; probed < group_count_; ++probed) {
    const Group& group = groups_[g];
    for (uint32_t i = 0; i < kGroupSlots; ++i) {
      if (group.tags[i] == tag && same_key(group.slots[i], key))
        return {g, i};
    }
    if (group.overflow == 0)
      break;
    if (++g == group_count_)
      g = 0;
  }
  return {0, kNoSlot};
}

void StripeTable::prefetch_home(uint32_t hash) const {
  const Group* groups = hint_groups_.load(std::memory_order_relaxed);
  const uint32_t count = hint_count_.load(std::memory_order_relaxed);
  __builtin_prefetch(groups + home_in(hash, count));
}

SessionRecord* StripeTable::find(const KeyView& key) const {
  const Place place = locate(key);
  return place.slot == kNoSlot ? nullptr : groups_[place.group].slots[place.slot];
}

// A new stamp lowers the bound if it is older; the rounds under way count it too, since they may
// already have passed its group.
void StripeTable::restamp(SessionRecord* record, int64_t stamp, uint32_t sequence) {
  record->stamp = stamp;
  record->sequence = sequence;
  if (stamp < oldest_bound_)
    oldest_bound_ = stamp;
  saw(expiry_, stamp);
  saw(eviction_, stamp);
}

SessionRecord* StripeTable::swap_in(SessionRecord* record, uint32_t hash) {
  record->hash = hash;
  const Place place = locate({record->key(), record->key_length, hash});
  SessionRecord* old = nullptr;
  if (place.slot != kNoSlot) {
    old = groups_[place.group].slots[place.slot];
    groups_[place.group].slots[place.slot] = record;
    record_bytes_ -= charge(old);
  } else {
    insert(groups_, group_count_, home_of(hash), record);
    ++size_;
  }
  record_bytes_ += charge(record);
  restamp(record, record->stamp, record->sequence);
  return old;
}

// Frees the slot and takes the record out of the overflow counts its insert added, from its
// home group up to the one it sits in.
SessionRecord* StripeTable::take_out(uint32_t group, uint32_t slot) {
  SessionRecord* record = groups_[group].slots[slot];
  groups_[group].tags[slot] = 0;
  groups_[group].slots[slot] = nullptr;
  for (uint32_t g = home_of(record->hash); g != group;) {
    if (groups_[g].overflow != kSaturated)
      --groups_[g].overflow;
    if (++g == group_count_)
      g = 0;
  }
  forget(record);
  return record;
}

SessionRecord* StripeTable::remove(const KeyView& key) {
  const Place place = locate(key);
  return place.slot == kNoSlot ? nullptr : take_out(place.group, place.slot);
}

void StripeTable::forget(const SessionRecord* record) {
  record_bytes_ -= charge(record);
  if (--size_ == 0)
    oldest_bound_ = kNoStamp;
}

void StripeTable::saw(Round& round, int64_t stamp) {
  if (stamp < round.oldest)
    round.oldest = stamp;
}

// A completed round has seen every record there was, so the oldest stamp it saw is the bound.
void StripeTable::finish_round(Round& round) {
  oldest_bound_ = size_ == 0 ? kNoStamp : round.oldest;
  round = Round{};
}

// When out fills up inside a group, the cursor stays on that group for the next slice.
uint32_t StripeTable::remove_expired_slice(int64_t oldest_kept, uint32_t buckets,
                                          SessionRecord** out, uint32_t capacity) {
  uint32_t removed = 0;
  for (uint32_t visited = 0; visited < buckets; ++visited) {
    const uint32_t g = expiry_.bucket;
    for (uint32_t i = 0; i < kGroupSlots; ++i) {
      if (groups_[g].tags[i] == 0)
        continue;
      const int64_t stamp = groups_[g].slots[i]->stamp;
      if (stamp >= oldest_kept) {
        saw(expiry_, stamp);
      } else if (removed < capacity) {
        out[removed++] = take_out(g, i);
      } else {
        return removed;
      }
    }
    if (++expiry_.bucket == group_count_)
      finish_round(expiry_);
  }
  return removed;
}

// The place of the sample's oldest record, or slot kNoSlot.
StripeTable::Place StripeTable::sample(uint32_t records, const KeyView* spared) {
  Place oldest{0, kNoSlot};
  const SessionRecord* oldest_record = nullptr;
  uint32_t seen = 0;
  const uint32_t wanted = records < size_ ? records : size_;
  for (uint32_t visited = 0; visited < group_count_ && seen < wanted; ++visited) {
    const uint32_t g = eviction_.bucket;
    for (uint32_t i = 0; i < kGroupSlots; ++i) {
      if (groups_[g].tags[i] == 0)
        continue;
      const SessionRecord* r = groups_[g].slots[i];
      ++seen;
      saw(eviction_, r->stamp);
      if ((oldest_record == nullptr || older(r, oldest_record)) &&
          (spared == nullptr || !same_key(r, *spared))) {
        oldest = {g, i};
        oldest_record = r;
      }
    }
    if (++eviction_.bucket == group_count_)
      finish_round(eviction_);
  }
  return oldest;
}

const SessionRecord* StripeTable::peek_sampled(uint32_t records, const KeyView* spared) {
  const Place oldest = sample(records, spared);
  return oldest.slot == kNoSlot ? nullptr : groups_[oldest.group].slots[oldest.slot];
}

SessionRecord* StripeTable::evict_sampled(uint32_t records, const KeyView* spared) {
  const Place oldest = sample(records, spared);
  return oldest.slot == kNoSlot ? nullptr : take_out(oldest.group, oldest.slot);
}

size_t StripeTable::block_bytes(uint32_t count) {
  // The heap aligns blocks to max_align_t; the rest of a line is slack to align the groups.
  constexpr size_t kSlack =
      alignof(Group) > alignof(std::max_align_t) ? alignof(Group) - alignof(std::max_align_t) : 0;
  return sizeof(Group) * count + kSlack;
}

uint64_t StripeTable::overhead_bytes() const {
  return block_ == nullptr ? 0 : port::heap_charge(block_bytes(group_count_));
}

uint32_t StripeTable::wanted_buckets() const {
  return size_ <= fill_limit(group_count_) ? 0 : next_count(group_count_);
}

uint32_t StripeTable::buckets_for(uint64_t records) {
  uint32_t count = 1;
  while (fill_limit(count) < records && count < (1u << 30))
    count = next_count(count);
  return count;
}

uint64_t StripeTable::growth_bytes() const {
  if (size_ + 1 <= fill_limit(group_count_))
    return 0;
  return port::heap_charge(block_bytes(next_count(group_count_))) - overhead_bytes();
}

// Records keep their groups' order only loosely; the rounds under way start again, since the
// groups they had passed are no longer where they were.
void* StripeTable::grow_into(void* fresh, uint32_t count) {
  if (count <= group_count_)
    return fresh;
  Group* groups = aligned_groups(fresh);
  std::memset(static_cast<void*>(groups), 0, sizeof(Group) * count);
  for_each([&](SessionRecord* r) { insert(groups, count, home_in(r->hash, count), r); });
  void* old = block_;
  groups_ = groups;
  block_ = fresh;
  group_count_ = count;
  hint_groups_.store(groups, std::memory_order_relaxed);
  hint_count_.store(count, std::memory_order_relaxed);
  expiry_ = Round{};
  eviction_ = Round{};
  return old;
}

}  // namespace tallowcask
