// JournalQueue: the records a process has made that its writer thread has not taken yet, as the
// bytes they are appended as (journal_format.h). Request threads push into one of kLanes lanes
// chosen by the record's key, each lane a buffer under a spin lock of its own on a cache line of
// its own, so that threads changing different sessions rarely meet and none allocates a block
// per record. The records of one key stay in the order they were pushed (one lane keeps its
// order); records of different keys need no order between them, as replay applies each key's
// records alone. The writer takes every lane in turn, swapping its buffer for a spare, so that
// a lane's lock is held for a swap on one side and a copy of one record on the other.
//
// Thread rules: push, empty and records_pushed from any thread. take on one thread at a time
// (the journal's writer, under the journal's file lock). lock_all, unlock_all and forget_all are
// for the fork handlers: lock_all before fork(), unlock_all after it in both processes, and
// forget_all in the child before unlock_all.
#pragma once

#include <cstddef>
#include <cstdint>

#include "journal/journal_record.h"
#include "port/spin_lock.h"

namespace tallowcask {

class JournalQueue {
 public:
  static constexpr int kLanes = 32;

  // Where a pushed record went: its lane, and the number of the take that carries it from there.
  struct Ticket {
    int lane = 0;
    uint64_t take = 0;
  };

  // Records taken from the lanes and not yet written, held by the writer.
  struct Batch {
    unsigned char* bytes = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    int64_t records = 0;
    // For each lane, the last take whose records are all in this batch or were written before.
    uint64_t takes[kLanes] = {};
  };

  enum class PushResult { kQueued, kFull, kNoMemory };

  JournalQueue() = default;
  ~JournalQueue();
  JournalQueue(const JournalQueue&) = delete;
  JournalQueue& operator=(const JournalQueue&) = delete;

  // The lane for a key of this table hash.
  static int lane_of(uint64_t key_hash) { return static_cast<int>(key_hash % kLanes); }

  // Appends `record`, whose crc the caller computed (record_crc) before calling, to `lane`, unless
  // the lane would then hold more than `limit` bytes (kFull; an empty lane takes one record of
  // any size unless `limit` is 0) or the heap cannot grow it (kNoMemory). Allocates only
  // without the lane's lock.
  PushResult push(int lane, const JournalRecord& record, uint32_t crc, size_t limit,
                  Ticket* ticket);

  // Moves every lane's records to the end of `batch`, lane by lane, and says in batch->takes
  // which takes it now holds. False when the heap could not grow the batch: what could not be
  // moved stays queued, in order, for the next take.
  bool take(Batch* batch);

  // Whether no lane holds a record (the writer's spares may still hold some a failed take left).
  bool empty();

  // Records pushed since the queue began (or since the fork that made this process).
  int64_t records_pushed();

  void lock_all();
  void unlock_all();
  // In the child of a fork, with every lane held by the forking thread (lock_all): drops the
  // parent's records. The lanes stay held.
  void forget_all();

  static void free_batch(Batch* batch);

 private:
  struct Buffer {
    unsigned char* bytes = nullptr;
    size_t used = 0;
    size_t capacity = 0;
    int64_t records = 0;
  };
  struct alignas(64) Lane {
    port::SpinLock lock;
    Buffer buffer;       // guarded by lock
    uint64_t takes = 0;  // guarded by lock: how many times the writer swapped the buffer out
    int64_t pushed = 0;  // guarded by lock: records ever pushed
  };
  // The writer's: a lane's last buffer, swapped out and not yet moved to a batch when `pending`.
  struct Spare {
    Buffer buffer;
    uint64_t take = 0;
    bool pending = false;
  };

  static bool append(Batch* batch, const Buffer& buffer);
  bool move_spare(Batch* batch, int lane);  // the spare's records to the batch

  Lane lanes_[kLanes];
  Spare spares_[kLanes];
};

}  // namespace tallowcask
