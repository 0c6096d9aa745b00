// JournalShared: what the processes appending to one journal agree on. It lives in memory that
// all of them map (the shared store's), is all zero when that memory is made, and is set by the
// process that fills a fresh store before any other attaches.
//
// Thread rules: any thread of any process, at any time; every field is a lock-free atomic, so
// a process that dies between two of them leaves nothing half-written.
#pragma once

#include <atomic>
#include <cstdint>

namespace tallowcask {

struct JournalShared {
  // The generation every append goes to: a compaction publishes the next one once its file
  // is there and the one before is sealed. 0 before the fill set it.
  std::atomic<uint64_t> generation;
  // Bytes appended to that generation since it started, by all processes.
  std::atomic<int64_t> appended;
  // The dump's size when it was last written (or found by the fill).
  std::atomic<int64_t> dump_bytes;
  // When the last compaction finished (unix seconds; 0: none yet) and whether its dump was
  // written whole.
  std::atomic<int64_t> last_compaction;
  std::atomic<int32_t> last_compaction_ok;
  // An append failed or was cut short: only a new dump makes the files whole again.
  std::atomic<int32_t> wants_compaction;
  // No compaction is tried before this (unix seconds): after a failed one.
  std::atomic<int64_t> next_compaction_try;
  // No compaction is asked for because a process died before this (unix seconds): one dump
  // every few minutes covers every change a dead process may not have appended, however many
  // die (Apache's prefork children end without module shutdown, and look dead to the store).
  std::atomic<int64_t> next_death_compaction;
};

static_assert(std::atomic<uint64_t>::is_always_lock_free &&
                  std::atomic<int64_t>::is_always_lock_free &&
                  std::atomic<int32_t>::is_always_lock_free,
              "shared fields must not need a lock");

}  // namespace tallowcask
