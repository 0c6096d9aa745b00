// SharedTable: one stripe's table inside the mapping, open addressing (linear probing) over
// 64-bit entries, each the offset of a record's block and a tag from the key's hash. Inserting,
// replacing and erasing are each one aligned 8-byte store (an erase leaves a tombstone), so a
// holder that dies mid-call leaves a table that is whole; its counts are what a dead holder can
// leave wrong, and recount() makes them again from a scan. A table grows by a rehash into a new
// array that is switched in with one store.
//
// Thread rules: a view made and used under the stripe's mutex only.
#pragma once

#include <atomic>
#include <cstdint>

#include "shared_store/mapping_layout.h"

namespace tallowcask::shared {

// A key as the table sees it.
struct TableKey {
  const char* bytes;
  uint32_t length;
  uint32_t hash;
};

class SharedTable {
 public:
  // `hint`: the stripe's entry of the header's table_hints, kept equal to its table word.
  SharedTable(char* base, StripeState* stripe, std::atomic<uint64_t>* hint);

  static constexpr uint64_t kEmpty = 0;
  static constexpr uint64_t kTombstone = 1;

  // The table word of an array in block `block` with 2^log2 entries.
  static uint64_t table_word(uint64_t block, uint32_t log2) { return (block << 8) | log2; }
  static uint64_t word_block(uint64_t word) { return word >> 8; }
  static uint32_t word_log2(uint64_t word) { return static_cast<uint32_t>(word & 0xff); }
  static uint32_t array_block_size(uint32_t log2) {
    return static_cast<uint32_t>(sizeof(BlockHeader) + (uint64_t{8} << log2));
  }

  uint32_t capacity() const { return mask_ + 1; }
  uint64_t table_block() const { return word_block(stripe_->table); }

  // The index of the entry holding `key`, or -1.
  int64_t find(const TableKey& key) const;
  // The index of the entry holding the record block `block` of hash `hash`, or -1.
  int64_t find_block(uint32_t hash, uint64_t block) const;

  // The record block of entry `index` (one that holds a record), or 0.
  uint64_t block_at(uint32_t index) const;
  RecordHeader* record_at(uint32_t index) const;

  // Stores `block` (a record of `key`, stamped `stamp`) in place of the key's record (whose
  // block goes to *replaced, else 0, named in `retire` before the table lets go of it). False,
  // changing nothing, when the key is new and the table has no room (four fifths taken, or,
  // when `crowded`, all but a sixteenth): the caller grows it.
  bool put(const TableKey& key, uint64_t block, int64_t stamp, uint64_t* replaced,
           NamedBlock* retire, bool crowded = false);
  // Leaves a tombstone at `index`; returns the block it held, named in `retire` first.
  uint64_t erase_at(uint32_t index, NamedBlock* retire);
  // Names `block` in `retire` (its allocation number with it).
  void name(NamedBlock* retire, uint64_t block) const;

  // The log2 of the capacity a rehash should make now (the same when only tombstones fill it).
  uint32_t wanted_log2() const;
  // Writes every record of this table into the array of `block` (2^log2 entries, not yet in
  // use), and switches the stripe to it in one store. Returns the old array's block.
  uint64_t rehash_into(uint64_t block, uint32_t log2);

  // Makes the stripe's counts and stamp bound again from a scan (after a dead holder), and
  // publishes them to the readers' figures.
  void recount();
  // Publishes the counts to the stripe's figures (after every change).
  void publish();

  static RecordHeader* record(char* base, uint64_t block) {
    return at<RecordHeader>(base, block + sizeof(BlockHeader));
  }
  static uint32_t block_hash(char* base, uint64_t block) {
    return at<BlockHeader>(base, block)->hash;
  }
  static const char* record_key(const RecordHeader* r) {
    return reinterpret_cast<const char*>(r + 1);
  }
  static uint32_t tag_of(uint32_t hash) { return (hash * 0x9e3779b1u) >> 5; }
  static uint64_t entry(uint64_t block, uint32_t hash) {
    return (block >> 3) | (uint64_t{tag_of(hash)} << 37);
  }
  static uint64_t entry_block(uint64_t e) { return (e & ((uint64_t{1} << 37) - 1)) << 3; }
  static bool holds_record(uint64_t e) { return e > kTombstone; }

 private:
  void set(uint32_t index, uint64_t value) {
    __atomic_store_n(&entries_[index], value, __ATOMIC_RELAXED);
  }
  bool matches(uint64_t e, const TableKey& key) const;

  char* base_;
  StripeState* stripe_;
  std::atomic<uint64_t>* hint_;
  uint64_t* entries_;
  uint32_t mask_;
};

}  // namespace tallowcask::shared
