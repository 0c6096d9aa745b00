// The layout of a shared store's file. Everything in it is found by offset from the start of
// the mapping, never by pointer, since each process maps it at an address of its own.
//
// Format (layout version kLayoutVersion; all integers in the machine's byte order, the file
// never leaves the machine that made it):
//
//   offset 0      MappingHeader (below): identity (magic "TCSHSTR1", layout version, the sizes
//                 of the build's structures, the boot id of the boot that made it, the fill
//                 state), the arena's mutex and state, shared counters, the kStripeCount
//                 stripes, the process table and the thread slots.
//   data_start    the arena: blocks one after the other up to `bump`, each a BlockHeader then
//                 its payload, sizes multiples of 8. A payload is a record (RecordHeader, the
//                 key's bytes, the session's bytes), a stripe's table (an array of 64-bit
//                 entries), or, for a free block, the links of its free list.
//   file_bytes    end of the file: the file grows (never shrinks) up to max_bytes, which every
//                 process maps from the start, so a growth is seen by all at once.
//
// Byte locks (open file description locks, far beyond any data): kInitByte is held shared by
// every process that maps the file and exclusive by one that formats it until its fill ends;
// kLivenessBase + i is held exclusive by the live process of process entry i.
//
// Crash safety: every change a dying process can leave half-done is either one aligned store
// (a table entry, a table switch, a block's state) or repaired by the next holder of the robust
// mutex it held (a stripe's counts from a scan of its table, the arena's free lists from a walk
// of its blocks), or given back by the reaper from the dead process's thread slots.
//
// Thread rules: a field is read and written under the mutex named beside it, or through the
// atomics it is declared as.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "port/robust_mutex.h"
#include "store/session_key.h"
#include "store/table_hash.h"

namespace tallowcask::shared {

inline constexpr uint64_t kMagic = 0x3152545348534354ull;  // "TCSHSTR1"
inline constexpr uint32_t kLayoutVersion = 2;

inline constexpr int64_t kInitByte = int64_t{1} << 62;
inline constexpr int64_t kLivenessBase = kInitByte + 1;

inline constexpr int32_t kStripesPerShard = 16;
inline constexpr int32_t kAllStripes = kShardCount * kStripesPerShard;
// Processes mapping one store at once, and operations in flight at once (a slot is held for one
// call, microseconds). They size the header, which a store holds beside tallowcask.max_memory:
// at these, 152 KiB, so a store under a 1 MiB cap takes at most 1.15 times the cap.
inline constexpr int32_t kMaxProcesses = 1024;
inline constexpr int32_t kMaxSlots = 256;
inline constexpr int32_t kRetiringPerSlot = 16;
inline constexpr int32_t kSizeClasses = 512;

// Offsets and payload addresses fit 40 bits (a table entry keeps the rest for its tag).
inline constexpr int64_t kLargestMapping = int64_t{1} << 40;
inline constexpr int64_t kInitialFileBytes = int64_t{1} << 20;
inline constexpr uint32_t kInitialTableLog2 = 4;

enum FillState : uint32_t { kFilling = 1, kReady = 2 };

// A block's state, a check nibble, and the stripe whose record or table it is, written in one
// 16-bit store: state in bits 0-3, kCheck ^ state in bits 4-7, the stripe in bits 8-15.
enum BlockState : uint8_t { kFree = 1, kRecordBlock = 2, kTableBlock = 3 };
inline constexpr uint8_t kCheck = 0xa;
inline uint16_t block_tag(BlockState state, int32_t stripe = 0) {
  return static_cast<uint16_t>((stripe << 8) | ((kCheck ^ state) << 4) | state);
}
static_assert(kShardCount * 16 <= 256);

struct BlockHeader {
  uint32_t size;     // bytes of the block, header included (arena mutex)
  uint16_t tag;      // block_tag(state, stripe) (arena mutex)
  uint16_t owner;    // the thread slot it was handed to
  uint32_t counter;  // the arena's allocation number when handed over (wrapping): tells a
                     // block named in a slot from a later one at the same offset, and orders
                     // records written within one second for eviction
  uint32_t hash;     // a record's key's table_hash under the header's hash key
};
static_assert(sizeof(BlockHeader) == 16);

// A free block's payload.
struct FreeLinks {
  uint64_t next;
  uint64_t prev;
};
inline constexpr uint32_t kMinBlock = sizeof(BlockHeader) + sizeof(FreeLinks);

struct RecordHeader {
  int64_t stamp;        // changed in place under the stripe's mutex (touch)
  int32_t length;       // the session's bytes
  uint32_t key_length;  // the key's bytes
};
static_assert(sizeof(RecordHeader) == 16);

inline uint32_t record_block_size(uint32_t key_length, int32_t length) {
  const uint64_t raw = sizeof(BlockHeader) + sizeof(RecordHeader) + uint64_t{key_length} +
                       static_cast<uint64_t>(length);
  return static_cast<uint32_t>((raw + 7) & ~uint64_t{7});
}

// One stripe: the table of the keys whose shard and hash fall here.
struct alignas(64) StripeState {
  port::RobustMutex mutex;
  uint64_t table;        // (entries' offset << 8) | log2 of the capacity, one store (mutex)
  uint32_t live;         // entries holding a record (mutex; recounted after a dead holder)
  uint32_t tombstones;   // erased entries the next rehash clears (mutex; recounted)
  int64_t bytes;         // block bytes of its records (mutex; recounted)
  int64_t oldest_bound;  // no record here is stamped before this (mutex; recounted)
  uint32_t cursor;       // where expiry and sampling go on (mutex)
  uint32_t pad;
  std::atomic<int64_t> sessions{0};       // `live`, for readers without the mutex
  std::atomic<int64_t> session_bytes{0};  // `bytes`, likewise
  std::atomic<int64_t> expired{0};
  std::atomic<int64_t> evicted{0};
};

struct ProcessEntry {
  std::atomic<uint32_t> state;  // kEntryFree, kEntryLive, or kEntryReaping | (reaper + 1) << 8
  uint32_t pid;                 // for the information page only: liveness is the byte lock
  int64_t started_ms;
};
enum EntryState : uint32_t { kEntryFree = 0, kEntryLive = 1, kEntryReaping = 2 };

// A block named by a slot: its offset and the allocation number it had when named.
struct NamedBlock {
  std::atomic<uint64_t> offset;  // 0: none
  std::atomic<uint64_t> counter;
};

// What one operation in progress holds outside any table: blocks being filled (a record, a
// table) and blocks taken out of a table and not yet given back; and a spare block kept
// between operations. Claimed for one operation by a thread of a live process (owner = its
// process entry + 1).
struct alignas(64) ThreadSlot {
  std::atomic<uint32_t> owner;
  uint32_t pad;
  NamedBlock pending[2];
  NamedBlock retiring[kRetiringPerSlot];
  // A record block kept for the slot's next write of about its size, so that a rewrite of a
  // session takes no arena lock: in use, in no table, the slot's whoever claims it next.
  NamedBlock spare;
};

struct ArenaState {
  std::atomic<int64_t> file_bytes;  // the file's size (arena mutex; read by anyone)
  int64_t bump;                     // end of the last block (arena mutex)
  uint32_t allocations;             // allocation numbers handed out (arena mutex)
  uint32_t pad;
  int64_t used_bytes;  // bytes of blocks in use (arena mutex; rebuilt after a death)
  uint64_t nonempty[kSizeClasses / 64];  // which free lists hold blocks (arena mutex)
  uint64_t heads[kSizeClasses];          // free lists' first blocks (arena mutex)
};

struct MappingHeader {
  // Identity, read with pread before mapping.
  uint64_t magic;
  uint32_t layout_version;
  uint32_t header_bytes;
  uint32_t mutex_bytes;
  uint32_t stripe_count;
  char boot_id[48];
  std::atomic<uint32_t> state;
  uint32_t pad;
  int64_t max_bytes;
  int64_t data_start;
  TableHashKey hash_key;

  alignas(64) port::RobustMutex arena_mutex;
  ArenaState arena;

  // Read by every write (whether the reaper is due), written once a second.
  alignas(64) std::atomic<int64_t> last_reap_ms;
  std::atomic<int64_t> processes_reaped;
  std::atomic<int64_t> blocks_reclaimed;
  std::atomic<int64_t> locks_recovered;
  // Moved on by every read's share of reclaiming: on a line of its own, away from what the
  // writes read.
  alignas(64) std::atomic<uint32_t> expire_cursor;

  // The journal's state shared by the processes appending to it (journal/journal_shared.h):
  // zero when the file is formatted, so a fresh store starts a fresh journal state.
  alignas(64) unsigned char journal_area[256];

  // Each stripe's table word as of its last switch, read with no lock by the address-only
  // prefetch a call makes before it takes the stripe's mutex: eight to a line that only a
  // table's growth writes, where the stripe's own word shares a line with the counts every
  // write changes, and so would cost a miss on a line another core holds. A hint only: one left
  // stale (a holder that died between the switch and the hint) is put right by the next holder's
  // recount, and a stale one misleads a prefetch, nothing else.
  alignas(64) std::atomic<uint64_t> table_hints[kAllStripes];

  StripeState stripes[kAllStripes];
  ProcessEntry processes[kMaxProcesses];
  ThreadSlot slots[kMaxSlots];
};

// The part of the header read before mapping.
inline constexpr size_t kIdentityBytes = offsetof(MappingHeader, arena_mutex);

inline int64_t data_start_offset() {
  return static_cast<int64_t>((sizeof(MappingHeader) + 4095) & ~size_t{4095});
}

// Addresses inside one process's mapping.
template <typename T>
inline T* at(char* base, uint64_t offset) {
  return reinterpret_cast<T*>(base + offset);
}

}  // namespace tallowcask::shared
