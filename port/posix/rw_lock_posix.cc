#include "port/rw_lock.h"

#include <thread>

namespace tallowcask::port {
namespace {

// Threads are dealt reader slots round-robin as they first take any shard lock, so up to
// kReaderSlots threads never share a counter's cache line.
int reader_slot(int slot_count) {
  static std::atomic<uint32_t> next_slot{0};
  thread_local int slot = static_cast<int>(next_slot.fetch_add(1, std::memory_order_relaxed) %
                                           static_cast<uint32_t>(slot_count));
  return slot;
}

constexpr int kPauseRounds = 16;  // rounds of growing pause loops
constexpr int kYieldRounds = 16;  // then rounds of yielding, before sleeping

void back_off(int round) {
  if (round < kPauseRounds) {
    for (int i = 0; i < (1 << (round / 2)); ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  } else {
    std::this_thread::yield();
  }
}

}  // namespace

// Waits until no writer holds the lock (it may be taken again at once: callers retry).
void RwLock::wait_while_held() {
  for (int round = 0; writer_.load(std::memory_order_relaxed) != 0; ++round) {
    if (round < kPauseRounds + kYieldRounds) {
      back_off(round);
      continue;
    }
    // The unlocker stores 0 and then reads sleepers_ (both seq_cst): either it sees this
    // sleeper and wakes it, or the store came first and wait() returns at once.
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    writer_.wait(1, std::memory_order_seq_cst);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }
}

// Reader and writer each publish their intent and then look at the other's (both seq_cst), so
// at least one of them sees the other: no reader enters while a writer holds the lock.
void RwLock::lock_shared() {
  std::atomic<int32_t>& readers = slots_[reader_slot(kReaderSlots)].readers;
  for (;;) {
    readers.fetch_add(1, std::memory_order_seq_cst);
    if (writer_.load(std::memory_order_seq_cst) == 0)
      return;
    readers.fetch_sub(1, std::memory_order_seq_cst);
    wait_while_held();
  }
}

void RwLock::unlock_shared() {
  slots_[reader_slot(kReaderSlots)].readers.fetch_sub(1, std::memory_order_release);
}

// Reader holds are a lookup and a count increment: draining them only ever spins.
void RwLock::lock_exclusive() {
  for (;;) {
    int32_t expected = 0;
    if (writer_.compare_exchange_weak(expected, 1, std::memory_order_seq_cst))
      break;
    wait_while_held();
  }
  for (ReaderSlot& slot : slots_) {
    for (int round = 0; slot.readers.load(std::memory_order_seq_cst) != 0; ++round) {
      back_off(round);
    }
  }
}

void RwLock::unlock_exclusive() {
  writer_.store(0, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) != 0)
    writer_.notify_all();
}

}  // namespace tallowcask::port
