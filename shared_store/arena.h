// Arena: the allocator of a shared store's mapping. Blocks lie one after the other from the
// header's data_start to its bump pointer; free blocks wait on free lists by size class (exact
// 8-byte classes up to 2 KiB, eight classes per power of two above), and a block freed beside a
// free block that follows it is merged with it. The file grows under the arena's mutex
// (posix_fallocate first, so a full disk fails an allocation instead of a later page fault).
//
// Crash safety: every change is ordered so that a walk of the blocks from data_start to bump is
// valid at every instruction (a remainder's header is written before its block is shrunk; a
// block's state is one store). When the mutex comes back from a dead holder the free lists and
// the bytes in use are rebuilt from such a walk. A block is named in its taker's thread slot
// (pending) before its state says it is in use, so that a taker that dies is never the only one
// to know of it.
//
// Thread rules: any thread of any process; every call takes the arena's robust mutex for its
// own length and never while holding a stripe's mutex (nor the reverse).
#pragma once

#include <cstdint>

#include "shared_store/mapping_layout.h"

namespace tallowcask::shared {

class Arena {
 public:
  Arena(char* base, MappingHeader* header) : base_(base), header_(header) {}

  // Sets up an empty arena in a freshly formatted mapping (no other process sees it yet).
  static void format(MappingHeader* header, int64_t data_start, int64_t file_bytes);

  // Hands over a block of at least `size` bytes (a multiple of 8, at least kMinBlock) in state
  // `state` for stripe `stripe` (a record's also with its key's `hash`), named first in slot
  // `slot_index`'s pending[which]. The block's offset, or 0 when none fits under max_bytes or
  // the file cannot grow (fd is this process's descriptor).
  uint64_t allocate(int fd, uint32_t size, BlockState state, int32_t stripe, uint32_t hash,
                    int32_t slot_index, int which);

  // Gives back a block in use.
  void release(uint64_t offset);

  // Gives back the block at `offset` only if it is a block in use whose allocation number is
  // `counter` (and, when owner >= 0, that was handed to slot `owner`): the reaper's give-back of
  // a block named by a dead process's slot. Whether it did.
  bool release_named(uint64_t offset, uint64_t counter, int32_t owner);

  int64_t used_bytes() const;

  // Whether `offset` could be a block start (in range and aligned); the header is then worth
  // reading.
  bool plausible(uint64_t offset) const;

  // Calls fn(offset, const BlockHeader&) for each block, under the arena's mutex; stops and
  // returns false when a header does not check (then *bad_offset says where).
  template <typename Fn>
  bool walk(Fn&& fn, uint64_t* bad_offset) {
    port::RobustGuard hold(&header_->arena_mutex);
    if (hold.holder_died())
      repair();
    const uint64_t end = static_cast<uint64_t>(header_->arena.bump);
    for (uint64_t off = static_cast<uint64_t>(header_->data_start); off < end;) {
      const BlockHeader& h = *at<BlockHeader>(base_, off);
      if (!header_checks(h) || off + h.size > end) {
        *bad_offset = off;
        return false;
      }
      fn(off, h);
      off += h.size;
    }
    return true;
  }

  // Whether every free list holds only free blocks of its class, linked both ways. Under the
  // mutex.
  bool lists_check(uint64_t* bad_offset);

  static bool header_checks(const BlockHeader& h);
  // The header's fields, read with single loads: the reaper and eviction read headers of
  // blocks that others may be handing over meanwhile.
  static BlockState state_of(const BlockHeader& h) {
    return static_cast<BlockState>(__atomic_load_n(&h.tag, __ATOMIC_ACQUIRE) & 0xf);
  }
  static int32_t stripe_of(const BlockHeader& h) {
    return __atomic_load_n(&h.tag, __ATOMIC_ACQUIRE) >> 8;
  }
  static uint32_t hash_of(const BlockHeader& h) {
    return __atomic_load_n(&h.hash, __ATOMIC_RELAXED);
  }
  static uint32_t counter_of(const BlockHeader& h) {
    return __atomic_load_n(&h.counter, __ATOMIC_RELAXED);
  }

 private:
  BlockHeader* block(uint64_t offset) const { return at<BlockHeader>(base_, offset); }
  FreeLinks* links(uint64_t offset) const {
    return at<FreeLinks>(base_, offset + sizeof(BlockHeader));
  }
  void push(uint64_t offset);
  void unlink(uint64_t offset);
  uint64_t take_free(uint32_t size);
  uint64_t take_bump(int fd, uint32_t size);
  void give_back(uint64_t offset);
  void repair();

  char* base_;
  MappingHeader* header_;
};

}  // namespace tallowcask::shared
