/*
 * Probes, changes and rebuilds one stripe's table of block offsets. A probe starts at the low bits
 * of the key's hash and steps on, wrapping round, until a match, an empty entry or a full circle
 * ends it. put() and erase_at() name the outgoing block, store the entry, and only then correct
 * and publish the counts. When put() refuses a new key, the caller passes a block sized by
 * wanted_log2() to rehash_into().
 */
#include "shared_store/shared_table.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tallowcask::shared {

SharedTable::SharedTable(char* base, StripeState* stripe, std::atomic<uint64_t>* hint)
    : base_(base),
      stripe_(stripe),
      hint_(hint),
      entries_(at<uint64_t>(base, word_block(stripe->table) + sizeof(BlockHeader))),
      mask_((uint32_t{1} << word_log2(stripe->table)) - 1) {}

bool SharedTable::matches(uint64_t e, const TableKey& key) const {
  if (!holds_record(e) || (e >> 37) != tag_of(key.hash))
    return false;
  const RecordHeader* r = record(base_, entry_block(e));
  return r->key_length == key.length && block_hash(base_, entry_block(e)) == key.hash &&
         (key.length == 0 || std::memcmp(record_key(r), key.bytes, key.length) == 0);
}

int64_t SharedTable::find(const TableKey& key) const {
  for (uint32_t i = key.hash & mask_, n = 0; n <= mask_; i = (i + 1) & mask_, ++n) {
    const uint64_t e = entries_[i];
    if (e == kEmpty)
      return -1;
    // A tombstone matches nothing and does not stop the probe, since the key may lie beyond it.
    if (matches(e, key))
      return i;
  }
  return -1;
}

int64_t SharedTable::find_block(uint32_t hash, uint64_t block) const {
  for (uint32_t i = hash & mask_, n = 0; n <= mask_; i = (i + 1) & mask_, ++n) {
    const uint64_t e = entries_[i];
    if (e == kEmpty)
      return -1;
    if (holds_record(e) && entry_block(e) == block)
      return i;
  }
  return -1;
}

uint64_t SharedTable::block_at(uint32_t index) const {
  const uint64_t e = entries_[index];
  return holds_record(e) ? entry_block(e) : 0;
}

RecordHeader* SharedTable::record_at(uint32_t index) const {
  return record(base_, entry_block(entries_[index]));
}

void SharedTable::name(NamedBlock* retire, uint64_t block) const {
  // The number goes first, so that a reaper whose acquire load sees this offset also sees the
  // number stored with it.
  retire->counter.store(at<BlockHeader>(base_, block)->counter, std::memory_order_relaxed);
  retire->offset.store(block, std::memory_order_release);
}

bool SharedTable::put(const TableKey& key, uint64_t block, int64_t stamp, uint64_t* replaced,
                      NamedBlock* retire, bool crowded) {
  const uint32_t size = at<BlockHeader>(base_, block)->size;
  int64_t free_place = -1;
  uint32_t i = key.hash & mask_;
  for (uint32_t n = 0; n <= mask_; i = (i + 1) & mask_, ++n) {
    const uint64_t e = entries_[i];
    if (e == kEmpty)
      break;
    // The place is only remembered: the key itself may come later on the way, and storing here at
    // once would enter it twice.
    if (e == kTombstone) {
      if (free_place < 0)
        free_place = i;
      continue;
    }
    if (matches(e, key)) {
      *replaced = entry_block(e);
      // Named while the table still holds it: after a death before the store the reaper finds the
      // block held and keeps it, after a later one it can give it back.
      name(retire, *replaced);
      set(i, entry(block, key.hash));
      stripe_->bytes += static_cast<int64_t>(size) - at<BlockHeader>(base_, *replaced)->size;
      // Only lowered here, and erase_at() leaves it alone, so it may lie below the stamps that
      // remain until recount() makes it exact.
      stripe_->oldest_bound = std::min(stripe_->oldest_bound, stamp);
      publish();
      return true;
    }
  }
  *replaced = 0;
  // A new key: only below four fifths full, counting tombstones, so probes stay short and an
  // empty entry always ends them.
  // A tombstone on the key's way is taken whatever the load: it fills nothing more.
  const uint64_t taken = uint64_t{stripe_->live + stripe_->tombstones + 1};
  // With 16 entries a 12th is let in (60 against 64) and a 13th refused (65). When crowded, a 15th
  // fits (240 against 240) and a 16th does not, so one entry stays empty.
  if (free_place < 0 &&
      (crowded ? taken * 16 > uint64_t{capacity()} * 15 : taken * 5 > uint64_t{capacity()} * 4))
    return false;
  if (free_place >= 0) {
    i = static_cast<uint32_t>(free_place);
    --stripe_->tombstones;
  }
  set(i, entry(block, key.hash));
  ++stripe_->live;
  stripe_->bytes += size;
  stripe_->oldest_bound = std::min(stripe_->oldest_bound, stamp);
  publish();
  return true;
}

uint64_t SharedTable::erase_at(uint32_t index, NamedBlock* retire) {
  const uint64_t block = entry_block(entries_[index]);
  name(retire, block);
  set(index, kTombstone);
  --stripe_->live;
  ++stripe_->tombstones;
  stripe_->bytes -= at<BlockHeader>(base_, block)->size;
  publish();
  return block;
}

uint32_t SharedTable::wanted_log2() const {
  // With 16 entries, 12 live records give 26, over 16, so the answer is 32 entries; 7 give just 16
  // and the size stays.
  uint32_t log2 = word_log2(stripe_->table);
  // Half full of records after the rehash at most; tombstones alone do not make it grow.
  while ((uint64_t{stripe_->live} + 1) * 2 > (uint64_t{1} << log2))
    ++log2;
  return log2;
}

uint64_t SharedTable::rehash_into(uint64_t block, uint32_t log2) {
  uint64_t* fresh = at<uint64_t>(base_, block + sizeof(BlockHeader));
  const uint32_t fresh_mask = (uint32_t{1} << log2) - 1;
  std::memset(fresh, 0, uint64_t{8} << log2);
  for (uint32_t i = 0; i <= mask_; ++i) {
    const uint64_t e = entries_[i];
    if (!holds_record(e))
      continue;
    // The start comes from the block's header, as the entry's tag is not the whole hash. The probe
    // below has no bound, so the new array must have room for every live record.
    uint32_t j = block_hash(base_, entry_block(e)) & fresh_mask;
    while (fresh[j] != kEmpty)
      j = (j + 1) & fresh_mask;
    fresh[j] = e;
  }
  const uint64_t old = word_block(stripe_->table);
  // The old array is untouched up to here, so a death before this store keeps the old table. A
  // death just after it leaves the hint and the tombstone count stale, which recount() mends.
  __atomic_store_n(&stripe_->table, table_word(block, log2), __ATOMIC_RELEASE);
  hint_->store(stripe_->table, std::memory_order_relaxed);
  stripe_->tombstones = 0;
  entries_ = fresh;
  mask_ = fresh_mask;
  return old;
}

void SharedTable::recount() {
  uint32_t live = 0, tombstones = 0;
  // With no records the bound stays at the largest value, and the next put() lowers it to its own
  // stamp.
  int64_t bytes = 0, oldest = std::numeric_limits<int64_t>::max();
  for (uint32_t i = 0; i <= mask_; ++i) {
    const uint64_t e = entries_[i];
    if (e == kTombstone)
      ++tombstones;
    if (!holds_record(e))
      continue;
    ++live;
    bytes += at<BlockHeader>(base_, entry_block(e))->size;
    oldest = std::min(oldest, record(base_, entry_block(e))->stamp);
  }
  stripe_->live = live;
  stripe_->tombstones = tombstones;
  stripe_->bytes = bytes;
  stripe_->oldest_bound = oldest;
  hint_->store(stripe_->table, std::memory_order_relaxed);
  publish();
}

void SharedTable::publish() {
  stripe_->sessions.store(stripe_->live, std::memory_order_relaxed);
  stripe_->session_bytes.store(stripe_->bytes, std::memory_order_relaxed);
}

}  // namespace tallowcask::shared
