/*
 * Collects encoded records from many threads in per-lane buffers and hands them over in one batch.
 * push() encodes a record straight into its lane under that lane's spin lock; take() swaps each
 * filled lane with its empty spare under the same lock, then copies the spare into the batch with
 * no lock held. Takes are numbered per lane, so a ticket from push() can be compared with the
 * batch's takes to tell whether its record was carried. Spares have no lock of their own, so only
 * one thread at a time may take.
 */
#include "journal/journal_queue.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "port/heap.h"

namespace tallowcask {
namespace {

constexpr size_t kFirstLaneBytes = 4096;
// A spare larger than this (left by a burst of large sessions) is freed once it is moved on.
constexpr size_t kKeptSpareBytes = size_t{1} << 20;

}  // namespace

// Records still queued are dropped with their buffers, and no lock is taken, so no other thread
// may be using the queue.
JournalQueue::~JournalQueue() {
  for (int i = 0; i < kLanes; ++i) {
    port::heap_free(lanes_[i].buffer.bytes);
    port::heap_free(spares_[i].buffer.bytes);
  }
}

JournalQueue::PushResult JournalQueue::push(int lane_index, const JournalRecord& record,
                                            uint32_t crc, size_t limit, Ticket* ticket) {
  Lane& lane = lanes_[lane_index];
  const size_t size = encoded_size(record);
  unsigned char* grown = nullptr;  // a larger buffer, allocated without the lock
  size_t grown_capacity = 0;
  // Each pass tries under the lock and, if space is short, allocates outside it and retries. A
  // fresh lane given a 50-byte record asks for 4096 bytes on the first pass and installs them on
  // the second. Other pushes may change the lane in between, so the sizes are checked again.
  for (;;) {
    unsigned char* replaced = nullptr;
    size_t wanted = 0;
    bool done = false;
    PushResult result = PushResult::kQueued;
    {
      port::SpinGuard hold(lane.lock);
      Buffer& buffer = lane.buffer;
      // An empty lane takes one record of any size while there is room at all, so that a
      // session larger than the bound can still be journaled.
      if (limit == 0 || (buffer.used > 0 && buffer.used + size > limit)) {
        result = PushResult::kFull;
        done = true;
      } else {
        if (buffer.capacity - buffer.used < size && grown_capacity >= buffer.used + size) {
          if (buffer.used > 0)
            std::memcpy(grown, buffer.bytes, buffer.used);
          replaced = buffer.bytes;
          buffer.bytes = grown;
          buffer.capacity = grown_capacity;
          // Cleared so that the free after the lock releases only a buffer that was not installed.
          grown = nullptr;
          grown_capacity = 0;
        }
        if (buffer.capacity - buffer.used >= size) {
          encode_record(record, crc, buffer.bytes + buffer.used);
          buffer.used += size;
          ++buffer.records;
          ++lane.pushed;
          ticket->lane = lane_index;
          // The record leaves with the next swap: with takes at 4 the ticket says 5, and that swap
          // raises takes to 5.
          ticket->take = lane.takes + 1;
          done = true;
        } else {
          wanted = std::max({buffer.capacity * 2, buffer.used + size, kFirstLaneBytes});
        }
      }
    }
    port::heap_free(replaced);
    port::heap_free(grown);
    if (done)
      return result;
    grown = static_cast<unsigned char*>(port::heap_alloc(wanted));
    if (grown == nullptr)
      return PushResult::kNoMemory;
    grown_capacity = wanted;
  }
}

// On failure the batch is unchanged, so the caller can retry with the same buffer.
bool JournalQueue::append(Batch* batch, const Buffer& buffer) {
  if (batch->capacity - batch->size < buffer.used) {
    const size_t wanted = std::max(batch->capacity * 2, batch->size + buffer.used);
    auto* grown = static_cast<unsigned char*>(port::heap_alloc(wanted));
    if (grown == nullptr)
      return false;
    if (batch->size > 0)
      std::memcpy(grown, batch->bytes, batch->size);
    port::heap_free(batch->bytes);
    batch->bytes = grown;
    batch->capacity = wanted;
  }
  if (buffer.used > 0)
    std::memcpy(batch->bytes + batch->size, buffer.bytes, buffer.used);
  batch->size += buffer.used;
  batch->records += buffer.records;
  return true;
}

bool JournalQueue::move_spare(Batch* batch, int lane) {
  Spare& spare = spares_[lane];
  if (!append(batch, spare.buffer))
    return false;
  // Set only after the copy succeeded, so the batch never claims a take whose records it lacks.
  batch->takes[lane] = spare.take;
  spare.pending = false;
  spare.buffer.used = 0;
  spare.buffer.records = 0;
  if (spare.buffer.capacity > kKeptSpareBytes) {
    port::heap_free(spare.buffer.bytes);
    spare.buffer = Buffer{};
  }
  return true;
}

// After false, the batch keeps the lanes already moved and the failed spare stays pending; calling
// again with the same batch loses and repeats nothing.
bool JournalQueue::take(Batch* batch) {
  for (int i = 0; i < kLanes; ++i) {
    Spare& spare = spares_[i];
    // A spare a failed take left pending goes first: its records came before the lane's.
    if (spare.pending && !move_spare(batch, i))
      return false;
    {
      Lane& lane = lanes_[i];
      port::SpinGuard hold(lane.lock);
      if (lane.buffer.used == 0) {
        batch->takes[i] = lane.takes;  // every record pushed here so far is taken
        continue;
      }
      std::swap(lane.buffer, spare.buffer);  // the spare's buffer is empty
      spare.take = ++lane.takes;
      spare.pending = true;
    }
    // Records pushed after the swap wait for the next take.
    if (!move_spare(batch, i))
      return false;
  }
  return true;
}

// Reads the spares without a lock, so it must not run alongside take().
bool JournalQueue::empty() {
  for (int i = 0; i < kLanes; ++i) {
    if (spares_[i].pending)
      return false;
    port::SpinGuard hold(lanes_[i].lock);
    if (lanes_[i].buffer.used != 0)
      return false;
  }
  return true;
}

int64_t JournalQueue::records_pushed() {
  int64_t total = 0;
  // Lanes are locked one after another, so during pushes the total is no snapshot of a single
  // moment. Records already taken still count.
  for (Lane& lane : lanes_) {
    port::SpinGuard hold(lane.lock);
    total += lane.pushed;
  }
  return total;
}

// Other methods hold at most one lane lock at a time, so taking them all in index order cannot
// deadlock with them.
void JournalQueue::lock_all() NO_THREAD_SAFETY_ANALYSIS {
  for (Lane& lane : lanes_)
    lane.lock.lock();
}

void JournalQueue::unlock_all() NO_THREAD_SAFETY_ANALYSIS {
  for (Lane& lane : lanes_)
    lane.lock.unlock();
}

// Takes no locks itself. Buffers keep their capacity, but take numbers restart at 0, so tickets
// issued earlier must not be compared with later takes.
void JournalQueue::forget_all() NO_THREAD_SAFETY_ANALYSIS {
  for (int i = 0; i < kLanes; ++i) {
    Lane& lane = lanes_[i];
    lane.buffer.used = 0;
    lane.buffer.records = 0;
    lane.takes = 0;
    lane.pushed = 0;
    spares_[i].pending = false;
    spares_[i].buffer.used = 0;
    spares_[i].buffer.records = 0;
  }
}

void JournalQueue::free_batch(Batch* batch) {
  port::heap_free(batch->bytes);
  *batch = Batch{};
}

}  // namespace tallowcask
