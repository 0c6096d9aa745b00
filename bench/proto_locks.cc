/*
 * Two spinning reader-writer locks: one spreads readers over slots that a writer must drain, the
 * other settles everything in a single word.
 */
#include "bench/proto_locks.h"

namespace tallowcask::bench {
namespace {

// The slot is fixed at a thread's first call, so unlock_shared lowers the same counter that
// lock_shared raised. With 16 slots, the 17th thread shares slot 0 with the first.
int reader_slot(int slot_count) {
  static std::atomic<uint32_t> next_slot{0};
  thread_local int slot = static_cast<int>(next_slot.fetch_add(1, std::memory_order_relaxed) %
                                           static_cast<uint32_t>(slot_count));
  return slot;
}

}  // namespace

void SpinWriterLock::lock_shared() {
  std::atomic<int32_t>& readers = slots_[reader_slot(kReaderSlots)].readers;
  for (int round = 0;; ++round) {
    // Readers count themselves before checking writer_, and writers set writer_ before checking
    // the counts; with sequentially consistent order, at least one side sees the other.
    readers.fetch_add(1, std::memory_order_seq_cst);
    if (writer_.load(std::memory_order_seq_cst) == 0)
      return;
    // Withdrawn before waiting, or the writer would wait for this count while the reader waits for
    // the writer.
    readers.fetch_sub(1, std::memory_order_seq_cst);
    while (writer_.load(std::memory_order_relaxed) != 0)
      back_off(round++);
  }
}

void SpinWriterLock::unlock_shared() {
  slots_[reader_slot(kReaderSlots)].readers.fetch_sub(1, std::memory_order_release);
}

void SpinWriterLock::lock_exclusive() {
  for (int round = 0;; ++round) {
    int32_t expected = 0;
    if (writer_.load(std::memory_order_relaxed) == 0 &&
        writer_.compare_exchange_weak(expected, 1, std::memory_order_seq_cst))
      break;
    back_off(round);
  }
  for (ReaderSlot& slot : slots_) {
    for (int round = 0; slot.readers.load(std::memory_order_seq_cst) != 0; ++round)
      back_off(round);
  }
}

void SpinWriterLock::unlock_exclusive() {
  writer_.store(0, std::memory_order_release);
}

void WordLock::lock_shared() {
  for (int round = 0;; ++round) {
    if ((state_.load(std::memory_order_relaxed) & (kWriter | kWriterWaiting)) == 0) {
      // A writer may have taken the word since the load above; the reader then takes its count
      // back.
      if ((state_.fetch_add(kReader, std::memory_order_acquire) & kWriter) == 0)
        return;
      state_.fetch_sub(kReader, std::memory_order_relaxed);
    }
    back_off(round);
  }
}

void WordLock::lock_exclusive() {
  for (int round = 0;; ++round) {
    uint32_t state = state_.load(std::memory_order_relaxed);
    if ((state & ~kWriterWaiting) == 0) {
      // Storing kWriter alone also clears kWriterWaiting (2 becomes 1); writers still waiting set
      // it again.
      if (state_.compare_exchange_weak(state, kWriter, std::memory_order_acquire))
        return;
    } else if ((state & kWriterWaiting) == 0) {
      state_.fetch_or(kWriterWaiting, std::memory_order_relaxed);
    }
    back_off(round);
  }
}

}  // namespace tallowcask::bench
