// SharedStore::check: the walk of the whole mapping tests and tools use to show that the store
// is whole. Meant for a store nobody changes meanwhile (after the writers stopped and a reap).
#include <string>
#include <vector>

#include "port/shared_file.h"
#include "shared_store/store_impl.h"

namespace tallowcask {
namespace {

using namespace shared;

// One bit per 8 bytes of the mapping.
class OffsetBits {
 public:
  // One bit for 8 bytes takes 1/64 of the mapping's size: 4 MiB for 256 MiB. Neither set() nor
  // test() checks the range, so the caller must.
  explicit OffsetBits(int64_t bytes) : words_(static_cast<size_t>(bytes / 8 / 64 + 1)) {}
  void set(uint64_t offset) { words_[offset / 8 / 64] |= uint64_t{1} << (offset / 8 % 64); }
  bool test(uint64_t offset) const { return (words_[offset / 8 / 64] >> (offset / 8 % 64)) & 1; }

 private:
  std::vector<uint64_t> words_;
};

std::string at_offset(const char* what, uint64_t offset) {
  return std::string(what) + " at offset " + std::to_string(offset);
}

}  // namespace

// Marks where blocks start, then marks those a table or slot holds, and last adds up the blocks in
// use without a mark. It stops at the first thing wrong, so a 0 in *leaked_bytes after an earlier
// failure does not mean that nothing leaked.
bool SharedStore::check(std::string* problem, int64_t* leaked_bytes) const {
  Impl* s = impl_;
  if (leaked_bytes != nullptr)
    *leaked_bytes = 0;
  if (!s->ready()) {
    *problem = "the store cannot be used from this process";
    return false;
  }
  MappingHeader* h = s->header;
  OffsetBits starts(h->max_bytes), held(h->max_bytes);
  // Tests an offset read from the mapping before it is followed. The order matters: 4105 would
  // share the bit of 4104, so the remainder is tested first, and the header is read only where the
  // walk met a block.
  auto is_block = [&](uint64_t offset, BlockState state) {
    return offset % 8 == 0 && offset < static_cast<uint64_t>(h->max_bytes) && starts.test(offset) &&
           Arena::state_of(*at<BlockHeader>(s->base, offset)) == state;
  };
  uint64_t bad = 0;
  int64_t in_use = 0;
  if (!s->arena.walk(
          [&](uint64_t offset, const BlockHeader& b) {
            starts.set(offset);
            if (Arena::state_of(b) != kFree)
              in_use += b.size;
          },
          &bad)) {
    *problem = at_offset("a block header does not check", bad);
    return false;
  }
  if (in_use != s->arena.used_bytes()) {
    *problem = "the arena counts " + std::to_string(s->arena.used_bytes()) +
               " bytes in use, its blocks " + std::to_string(in_use);
    return false;
  }
  // Touching a mapped file's pages past its end raises SIGBUS, so the arena's end may reach the
  // file's but not pass it.
  if (h->arena.bump > h->arena.file_bytes.load()) {
    *problem = "the arena's end lies past the file's";
    return false;
  }
  if (!s->arena.lists_check(&bad)) {
    *problem = at_offset("a free list is wrong", bad);
    return false;
  }
  for (int32_t stripe = 0; stripe < kAllStripes; ++stripe) {
    Impl::StripeHold hold(s, stripe);
    SharedTable& table = hold.table();
    const StripeState& st = hold.state();
    // The block's size is checked before the scan reads capacity() entries from it: for a log2 of
    // 4 it needs its header and 128 bytes. An array already marked is one that an earlier stripe
    // uses too.
    const uint64_t array = table.table_block();
    if (!is_block(array, kTableBlock) || held.test(array) ||
        at<BlockHeader>(s->base, array)->size <
            SharedTable::array_block_size(SharedTable::word_log2(st.table))) {
      *problem = "stripe " + std::to_string(stripe) + ": its table is not a table block";
      return false;
    }
    // A hint left stale by a holder that died was made right when this hold recovered the lock.
    if (h->table_hints[stripe].load(std::memory_order_relaxed) != st.table) {
      *problem = "stripe " + std::to_string(stripe) + ": its table hint is not its table";
      return false;
    }
    held.set(array);
    uint32_t live = 0, tombstones = 0;
    int64_t bytes = 0;
    for (uint32_t i = 0; i < table.capacity(); ++i) {
      const uint64_t block = table.block_at(i);
      if (block == 0) {
        // block_at() gives 0 for an empty entry and a tombstone alike, so the raw entry is read to
        // tell them apart.
        tombstones +=
            at<uint64_t>(s->base, array + sizeof(BlockHeader))[i] == SharedTable::kTombstone;
        continue;
      }
      const std::string where =
          "stripe " + std::to_string(stripe) + ", entry " + std::to_string(i) + ": ";
      if (!is_block(block, kRecordBlock) || held.test(block)) {
        *problem = where + at_offset("no record block, or one held twice,", block);
        return false;
      }
      held.set(block);
      const BlockHeader& b = *at<BlockHeader>(s->base, block);
      const RecordHeader* r = SharedTable::record(s->base, block);
      const char* key = SharedTable::record_key(r);
      // The lengths come first because hashing reads key_length bytes from the block. find() must
      // come back to this very entry: the same key earlier on the probe, or an empty entry before
      // this one, gives another answer.
      if (r->length < 0 || record_block_size(r->key_length, r->length) > b.size ||
          table_hash(h->hash_key, key, r->key_length) != b.hash || Arena::stripe_of(b) != stripe ||
          s->stripe_of(key, r->key_length, b.hash) != stripe ||
          table.find({key, r->key_length, b.hash}) != static_cast<int64_t>(i)) {
        *problem = where + "the record does not belong there";
        return false;
      }
      ++live;
      bytes += b.size;
    }
    if (live != st.live || tombstones != st.tombstones || bytes != st.bytes) {
      *problem = "stripe " + std::to_string(stripe) + ": its counts do not match its table";
      return false;
    }
  }
  for (const ThreadSlot& slot : h->slots) {
    // release_slot() leaves the spare in place, so it counts as held even when the slot has no
    // owner, and is looked at before the owner is.
    if (const uint64_t spare = slot.spare.offset.load(); spare != 0) {
      if (!is_block(spare, kRecordBlock) || held.test(spare)) {
        *problem = at_offset("a slot's spare is no record block, or one held twice,", spare);
        return false;
      }
      held.set(spare);
    }
    // The owner is the process entry's index plus one. Names in a slot that is unowned, or whose
    // process entry is free, hold nothing.
    const uint32_t owner = slot.owner.load(std::memory_order_acquire);
    if (owner == 0 || h->processes[owner - 1].state.load() == kEntryFree)
      continue;
    for (const NamedBlock& b : slot.pending) {
      // A block that is already marked is no error here: one just put in a table may still be
      // named as pending, and a retiring one is named before the table lets go of it.
      const uint64_t offset = b.offset.load();
      if (offset != 0 && offset < static_cast<uint64_t>(h->max_bytes) && starts.test(offset))
        held.set(offset);
    }
    for (const NamedBlock& b : slot.retiring) {
      const uint64_t offset = b.offset.load();
      if (offset != 0 && offset < static_cast<uint64_t>(h->max_bytes) && starts.test(offset))
        held.set(offset);
    }
  }
  int64_t leaked = 0, leaked_blocks = 0;
  s->arena.walk(
      [&](uint64_t offset, const BlockHeader& b) {
        if (Arena::state_of(b) != kFree && !held.test(offset)) {
          leaked += b.size;
          ++leaked_blocks;
        }
      },
      &bad);
  // Set before the verdict, so a caller that gets false because of a leak also learns its size.
  if (leaked_bytes != nullptr)
    *leaked_bytes = leaked;
  if (leaked != 0) {
    *problem = std::to_string(leaked) + " bytes in " + std::to_string(leaked_blocks) +
               " blocks are in use but held by nothing";
    return false;
  }
  return true;
}

}  // namespace tallowcask
