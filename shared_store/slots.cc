#include "shared_store/slots.h"

#include <unistd.h>

#include "port/shared_file.h"

namespace tallowcask::shared {

int32_t join_processes(MappingHeader* header, int fd) {
  for (int32_t i = 0; i < kMaxProcesses; ++i) {
    ProcessEntry& p = header->processes[i];
    if (p.state.load(std::memory_order_relaxed) != kEntryFree)
      continue;
    // The byte first: a reaper that finds the entry live must find the byte held.
    if (port::try_lock_byte(fd, kLivenessBase + i, true) != 0)
      continue;
    uint32_t expected = kEntryFree;
    if (p.state.compare_exchange_strong(expected, kEntryLive, std::memory_order_acq_rel)) {
      p.pid = static_cast<uint32_t>(getpid());
      p.started_ms = port::monotonic_ms();
      return i;
    }
    port::unlock_byte(fd, kLivenessBase + i);
  }
  return -1;
}

void leave_processes(MappingHeader* header, int fd, int32_t entry) {
  for (int32_t s = 0; s < kMaxSlots; ++s) {
    if (header->slots[s].owner.load(std::memory_order_acquire) == static_cast<uint32_t>(entry) + 1)
      release_slot(header, s);
  }
  header->processes[entry].state.store(kEntryFree, std::memory_order_release);
  port::unlock_byte(fd, kLivenessBase + entry);
}

int32_t count_processes(const MappingHeader* header) {
  int32_t n = 0;
  for (const ProcessEntry& p : header->processes)
    n += p.state.load(std::memory_order_relaxed) == kEntryLive;
  return n;
}

int32_t claim_slot(MappingHeader* header, int32_t entry, int32_t hint) {
  const uint32_t owner = static_cast<uint32_t>(entry) + 1;
  for (int32_t n = 0; n < kMaxSlots; ++n) {
    const int32_t s = (hint + n) % kMaxSlots;
    std::atomic<uint32_t>& o = header->slots[s].owner;
    uint32_t expected = 0;
    if (o.load(std::memory_order_relaxed) == 0 &&
        o.compare_exchange_strong(expected, owner, std::memory_order_acquire))
      return s;
  }
  return -1;
}

void release_slot(MappingHeader* header, int32_t slot) {
  ThreadSlot& t = header->slots[slot];
  for (NamedBlock& b : t.pending)
    b.offset.store(0, std::memory_order_relaxed);
  for (NamedBlock& b : t.retiring)
    b.offset.store(0, std::memory_order_relaxed);
  t.owner.store(0, std::memory_order_release);
}

int32_t release_idle_spares(MappingHeader* header, Arena* arena, int32_t entry) {
  int32_t released = 0;
  for (int32_t s = 0; s < kMaxSlots; ++s) {
    ThreadSlot& t = header->slots[s];
    if (t.owner.load(std::memory_order_relaxed) != 0 ||
        t.spare.offset.load(std::memory_order_relaxed) == 0)
      continue;
    uint32_t expected = 0;
    if (!t.owner.compare_exchange_strong(expected, static_cast<uint32_t>(entry) + 1,
                                         std::memory_order_acquire))
      continue;
    if (const uint64_t spare = t.spare.offset.load(std::memory_order_acquire); spare != 0) {
      arena->release(spare);
      t.spare.offset.store(0, std::memory_order_release);
      ++released;
    }
    release_slot(header, s);
  }
  return released;
}

namespace {

// A named block is given back when it is still the block named (same allocation number; a
// pending one also handed to this slot) and no table holds it.
int64_t give_back_named(Arena* arena, NamedBlock& named, int32_t owner, HeldByTable held,
                        void* context) {
  const uint64_t offset = named.offset.load(std::memory_order_acquire);
  const uint64_t counter = named.counter.load(std::memory_order_relaxed);
  if (offset == 0 || !arena->plausible(offset) || held(context, offset))
    return 0;
  return arena->release_named(offset, counter, owner) ? 1 : 0;
}

}  // namespace

ReapResult reap_processes(MappingHeader* header, Arena* arena, int fd, int32_t self,
                          HeldByTable held, void* context) {
  ReapResult result;
  for (int32_t i = 0; i < kMaxProcesses; ++i) {
    ProcessEntry& p = header->processes[i];
    uint32_t expected = p.state.load(std::memory_order_acquire);
    if (i == self || expected == kEntryFree || port::byte_locked_elsewhere(fd, kLivenessBase + i))
      continue;
    // A reaper that died while reaping leaves the entry to the next one.
    if (expected != kEntryLive && (expected >> 8) != 0 &&
        port::byte_locked_elsewhere(fd, kLivenessBase + (expected >> 8) - 1))
      continue;
    const uint32_t reaping = kEntryReaping | ((static_cast<uint32_t>(self) + 1) << 8);
    if (!p.state.compare_exchange_strong(expected, reaping, std::memory_order_acq_rel))
      continue;
    // The dead process may have gone and a new one taken the entry between the look and the
    // claim: a joiner takes the byte before it marks the entry live, so the byte tells.
    if (port::byte_locked_elsewhere(fd, kLivenessBase + i)) {
      p.state.compare_exchange_strong(expected = reaping, kEntryLive, std::memory_order_acq_rel);
      continue;
    }
    const uint32_t owner = static_cast<uint32_t>(i) + 1;
    for (int32_t s = 0; s < kMaxSlots; ++s) {
      ThreadSlot& t = header->slots[s];
      if (t.owner.load(std::memory_order_acquire) != owner)
        continue;
      // A pending block may be a spare another slot took first: its number says it is ours.
      for (NamedBlock& b : t.pending)
        result.blocks += give_back_named(arena, b, -1, held, context);
      for (NamedBlock& b : t.retiring)
        result.blocks += give_back_named(arena, b, -1, held, context);
      result.blocks += give_back_named(arena, t.spare, -1, held, context);
      t.spare.offset.store(0, std::memory_order_release);
      release_slot(header, s);
    }
    p.state.store(kEntryFree, std::memory_order_release);
    ++result.processes;
  }
  header->processes_reaped.fetch_add(result.processes, std::memory_order_relaxed);
  header->blocks_reclaimed.fetch_add(result.blocks, std::memory_order_relaxed);
  return result;
}

}  // namespace tallowcask::shared
