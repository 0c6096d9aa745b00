/*
 * Serves block requests from the free lists first and from the unused end of the mapping second,
 * and returns released blocks to one or the other. Links are offsets, not pointers, since
 * processes may map the file at different addresses, and offset 0 ends a list. The block headers
 * and the bump pointer are the authority; list heads, the bitmap of non-empty lists and the byte
 * count are derived from them. Each entry point that takes the mutex therefore runs the repair
 * before anything else when the last holder died.
 */
#include "shared_store/arena.h"

#include <bit>
#include <cstring>

#include "port/shared_file.h"

namespace tallowcask::shared {
namespace {

constexpr uint32_t kExactLimit = 2048;
constexpr int32_t kLastExact = kExactLimit / 8;
constexpr uint32_t kLargestBlock = uint32_t{1} << 31;
// A remainder smaller than this stays with the block it came from.
constexpr uint32_t kSplitAtLeast = kMinBlock + 16;
// Growth steps of the file: a quarter of its size, at least this.
constexpr int64_t kGrowAtLeast = int64_t{1} << 20;

// Maps a block size, a multiple of 8, to its free list. Up to 2048 each list holds one exact size;
// above that the top bit and the three bits after it choose. For 3000, e is 11 and sub is 3,
// giving class 260, which spans 2816 to 3071.
int32_t size_class(uint32_t size) {
  if (size <= kExactLimit)
    return static_cast<int32_t>(size / 8);
  const int32_t e = 31 - std::countl_zero(size);
  const int32_t sub = static_cast<int32_t>((size >> (e - 3)) & 7);
  return kLastExact + 1 + (e - 11) * 8 + sub;
}

void store16(uint16_t* field, uint16_t value) {
  __atomic_store_n(field, value, __ATOMIC_RELEASE);
}
void store32(uint32_t* field, uint32_t value) {
  __atomic_store_n(field, value, __ATOMIC_RELEASE);
}

}  // namespace

void Arena::format(MappingHeader* header, int64_t data_start, int64_t file_bytes) {
  header->data_start = data_start;
  header->arena.bump = data_start;
  header->arena.file_bytes.store(file_bytes, std::memory_order_relaxed);
  header->arena.allocations = 0;
  header->arena.used_bytes = 0;
  std::memset(header->arena.nonempty, 0, sizeof header->arena.nonempty);
  std::memset(header->arena.heads, 0, sizeof header->arena.heads);
}

// The second nibble of the tag must be kCheck xor the state, so a stray value rarely passes for a
// header. The size conditions ensure that a walk advances on each step and stays aligned.
bool Arena::header_checks(const BlockHeader& h) {
  const uint16_t tag = __atomic_load_n(&h.tag, __ATOMIC_ACQUIRE);
  const uint8_t state = tag & 0xf;
  return state >= kFree && state <= kTableBlock && ((tag >> 4) & 0xf) == (kCheck ^ state) &&
         h.size >= kMinBlock && h.size % 8 == 0;
}

bool Arena::plausible(uint64_t offset) const {
  return offset % 8 == 0 && offset >= static_cast<uint64_t>(header_->data_start) &&
         offset + kMinBlock <= static_cast<uint64_t>(header_->arena.bump);
}

void Arena::push(uint64_t offset) {
  ArenaState& a = header_->arena;
  // The list is chosen by the size in the header, so that size must be final before the push. For
  // the same reason a block is unlinked before its size changes.
  const int32_t c = size_class(block(offset)->size);
  FreeLinks* l = links(offset);
  l->next = a.heads[c];
  l->prev = 0;
  if (a.heads[c] != 0)
    links(a.heads[c])->prev = offset;
  a.heads[c] = offset;
  a.nonempty[c / 64] |= uint64_t{1} << (c % 64);
}

void Arena::unlink(uint64_t offset) {
  ArenaState& a = header_->arena;
  const int32_t c = size_class(block(offset)->size);
  const FreeLinks* l = links(offset);
  if (l->prev != 0)
    links(l->prev)->next = l->next;
  else
    a.heads[c] = l->next;
  if (l->next != 0)
    links(l->next)->prev = l->prev;
  if (a.heads[c] == 0)
    a.nonempty[c / 64] &= ~(uint64_t{1} << (c % 64));
}

// A free block that fits: from the size's own list (the first few of a list of mixed sizes),
// else the first of the next non-empty list, whose every block fits. Split when the rest is
// worth keeping.
uint64_t Arena::take_free(uint32_t size) {
  ArenaState& a = header_->arena;
  const int32_t own = size_class(size);
  uint64_t found = 0;
  uint64_t candidate = a.heads[own];
  // Above 2048 a list mixes sizes: a request for 3000 may meet a block of 2824 in its own list.
  // Eight tries bound the time the mutex is held.
  for (int tries = 0; candidate != 0 && tries < 8; ++tries) {
    if (block(candidate)->size >= size) {
      found = candidate;
      break;
    }
    candidate = links(candidate)->next;
  }
  for (int32_t c = own + 1; found == 0 && c < kSizeClasses;) {
    // The shift drops classes below c from the word. With c at 70, a zero result moves on to class
    // 128; otherwise the trailing zeros are the distance from c to the next non-empty list.
    const uint64_t word = a.nonempty[c / 64] >> (c % 64);
    if (word == 0) {
      c = (c / 64 + 1) * 64;
      continue;
    }
    c += std::countr_zero(word);
    found = a.heads[c];
  }
  if (found == 0)
    return 0;
  unlink(found);
  BlockHeader* h = block(found);
  // With a smaller excess the taker gets the whole block, which is why used_bytes counts the
  // header's size and not the requested one.
  if (h->size - size >= kSplitAtLeast) {
    BlockHeader* rest = block(found + size);
    __atomic_store_n(&rest->owner, uint16_t{0}, __ATOMIC_RELAXED);
    __atomic_store_n(&rest->counter, uint32_t{0}, __ATOMIC_RELAXED);
    store32(&rest->size, h->size - size);
    store16(&rest->tag, block_tag(kFree));
    store32(&h->size, size);  // the walk now sees the block, then the remainder
    push(found + size);
  }
  return found;
}

uint64_t Arena::take_bump(int fd, uint32_t size) {
  ArenaState& a = header_->arena;
  const int64_t end = a.bump + size;
  if (end > header_->max_bytes)
    return 0;
  const int64_t file_bytes = a.file_bytes.load(std::memory_order_relaxed);
  if (end > file_bytes) {
    // A file of 8 MiB grows to 10 MiB, one of 2 MiB to 3 MiB, and further if the block needs it.
    // The cap at max_bytes still covers the block, because end was checked against it above.
    int64_t grown = file_bytes + std::max(file_bytes / 4, kGrowAtLeast);
    grown = std::max(grown, (end + 4095) & ~int64_t{4095});
    grown = std::min(grown, header_->max_bytes);
    if (port::grow_shared_file(fd, file_bytes, grown) != 0)
      return 0;
    a.file_bytes.store(grown, std::memory_order_release);
  }
  const uint64_t offset = static_cast<uint64_t>(a.bump);
  BlockHeader* h = block(offset);
  store32(&h->size, size);
  __atomic_store_n(&h->owner, uint16_t{0}, __ATOMIC_RELAXED);
  __atomic_store_n(&h->counter, uint32_t{0}, __ATOMIC_RELAXED);
  store16(&h->tag, block_tag(kFree));
  // Published last, so a walk never reaches a header that is not yet written. Until it is tagged
  // in use the block counts as free though it is on no list, and a repair would recover it.
  __atomic_store_n(&a.bump, end, __ATOMIC_RELEASE);
  return offset;
}

uint64_t Arena::allocate(int fd, uint32_t size, BlockState state, int32_t stripe, uint32_t hash,
                         int32_t slot_index, int which) {
  port::RobustGuard hold(&header_->arena_mutex);
  if (hold.holder_died())
    repair();
  uint64_t offset = take_free(size);
  if (offset == 0)
    offset = take_bump(fd, size);
  if (offset == 0)
    return 0;
  ArenaState& a = header_->arena;
  // The number tells this handing over from earlier and later uses of the same offset;
  // release_named compares it.
  const uint32_t counter = ++a.allocations;
  NamedBlock& named = header_->slots[slot_index].pending[which];
  named.counter.store(counter, std::memory_order_relaxed);
  // Stored after the counter with release order, so a reader that acquires the offset also sees
  // the matching counter.
  named.offset.store(offset, std::memory_order_release);
  BlockHeader* h = block(offset);
  __atomic_store_n(&h->hash, hash, __ATOMIC_RELAXED);
  __atomic_store_n(&h->owner, static_cast<uint16_t>(slot_index), __ATOMIC_RELAXED);
  __atomic_store_n(&h->counter, counter, __ATOMIC_RELAXED);
  // The tag comes last: whoever reads the new state with acquire order also sees the hash, owner
  // and counter belonging to it.
  store16(&h->tag, block_tag(state, stripe));
  a.used_bytes += h->size;
  return offset;
}

// Freed, merged with the free blocks that follow it, and handed back to the bump pointer when
// it ends there. The block is free in the walk from its first store on.
void Arena::give_back(uint64_t offset) {
  ArenaState& a = header_->arena;
  BlockHeader* h = block(offset);
  a.used_bytes -= h->size;
  store16(&h->tag, block_tag(kFree));
  uint64_t size = h->size;
  for (;;) {
    const uint64_t next = offset + size;
    if (next >= static_cast<uint64_t>(a.bump))
      break;
    const BlockHeader* n = block(next);
    // The size limit keeps the merged size within the header's 32-bit field. Only following blocks
    // are examined, as a header does not tell where the block before it starts; neighbours
    // released last to first thus become one block.
    if (state_of(*n) != kFree || size + n->size > kLargestBlock)
      break;
    unlink(next);
    size += n->size;
    store32(&h->size, static_cast<uint32_t>(size));
  }
  // The file keeps its length when the bump pointer drops, so taking this space again needs no
  // growth.
  if (offset + size == static_cast<uint64_t>(a.bump))
    __atomic_store_n(&a.bump, static_cast<int64_t>(offset), __ATOMIC_RELEASE);
  else
    push(offset);
}

void Arena::release(uint64_t offset) {
  port::RobustGuard hold(&header_->arena_mutex);
  if (hold.holder_died())
    repair();
  // A block that is already free is left alone, since listing it twice would corrupt the links.
  if (state_of(*block(offset)) != kFree)
    give_back(offset);
}

bool Arena::release_named(uint64_t offset, uint64_t counter, int32_t owner) {
  port::RobustGuard hold(&header_->arena_mutex);
  if (hold.holder_died())
    repair();
  if (!plausible(offset))
    return false;
  const BlockHeader* h = block(offset);
  // If the slot named the block under number 41 and it has since been handed out as 57, the
  // counters differ and the new holder keeps it. A negative owner skips the owner test.
  if (!header_checks(*h) || state_of(*h) == kFree || counter_of(*h) != counter ||
      (owner >= 0 && h->owner != owner))
    return false;
  give_back(offset);
  return true;
}

int64_t Arena::used_bytes() const {
  port::RobustGuard hold(&header_->arena_mutex);
  // The cast is needed because repair changes the shared mapping; the Arena object's own two
  // pointers stay as they are.
  if (hold.holder_died())
    const_cast<Arena*>(this)->repair();
  return header_->arena.used_bytes;
}

// The holder died somewhere in a change of the lists: they are made again from a walk, free
// neighbours merged, a free end handed back to the bump pointer.
void Arena::repair() {
  header_->locks_recovered.fetch_add(1, std::memory_order_relaxed);
  ArenaState& a = header_->arena;
  std::memset(a.nonempty, 0, sizeof a.nonempty);
  std::memset(a.heads, 0, sizeof a.heads);
  a.used_bytes = 0;
  const uint64_t end = static_cast<uint64_t>(a.bump);
  uint64_t off = static_cast<uint64_t>(header_->data_start);
  while (off < end) {
    BlockHeader* h = block(off);
    if (!header_checks(*h) || off + h->size > end) {
      a.bump = static_cast<int64_t>(off);  // cannot happen by the ordering above; stay usable
      break;
    }
    if (state_of(*h) != kFree) {
      a.used_bytes += h->size;
      off += h->size;
      continue;
    }
    uint64_t size = h->size;
    while (off + size < end) {
      const BlockHeader* n = block(off + size);
      if (!header_checks(*n) || state_of(*n) != kFree || size + n->size > kLargestBlock)
        break;
      size += n->size;
    }
    // The merged size is written in one store after the neighbours were added up, so a death
    // during the scan leaves the old, still valid chain of headers for the next repair.
    store32(&h->size, static_cast<uint32_t>(size));
    if (off + size == end) {
      a.bump = static_cast<int64_t>(off);
      break;
    }
    push(off);
    off += size;
  }
}

bool Arena::lists_check(uint64_t* bad_offset) {
  port::RobustGuard hold(&header_->arena_mutex);
  if (hold.holder_died())
    repair();
  const ArenaState& a = header_->arena;
  for (int32_t c = 0; c < kSizeClasses; ++c) {
    uint64_t prev = 0;
    for (uint64_t off = a.heads[c]; off != 0; off = links(off)->next) {
      // The range test comes first so that no header outside the arena is read. Comparing prev
      // also ends the loop on a circular list, because a block reached a second time has a
      // different predecessor.
      if (!plausible(off) || state_of(*block(off)) != kFree || !header_checks(*block(off)) ||
          size_class(block(off)->size) != c || links(off)->prev != prev) {
        *bad_offset = off;
        return false;
      }
      prev = off;
    }
  }
  return true;
}

}  // namespace tallowcask::shared
