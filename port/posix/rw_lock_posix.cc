#include "port/rw_lock.h"

#if !defined(TALLOWCASK_PTHREAD_RWLOCK)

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

void cpu_relax(int spins) {
  if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  } else {
    std::this_thread::yield();
  }
}

}  // namespace

// Reader and writer each publish their intent and then look at the other's (both seq_cst), so
// at least one of them sees the other: no reader enters while a writer holds the lock.
void RwLock::lock_shared() {
  std::atomic<int32_t>& readers = slots_[reader_slot(kReaderSlots)].readers;
  for (;;) {
    readers.fetch_add(1, std::memory_order_seq_cst);
    if (writer_.load(std::memory_order_seq_cst) == 0)
      return;
    readers.fetch_sub(1, std::memory_order_seq_cst);
    writer_.wait(1, std::memory_order_acquire);
  }
}

void RwLock::unlock_shared() {
  slots_[reader_slot(kReaderSlots)].readers.fetch_sub(1, std::memory_order_release);
}

void RwLock::lock_exclusive() {
  writers_.lock();
  writer_.store(1, std::memory_order_seq_cst);
  for (ReaderSlot& slot : slots_) {
    for (int spins = 0; slot.readers.load(std::memory_order_seq_cst) != 0; ++spins) {
      cpu_relax(spins);
    }
  }
}

void RwLock::unlock_exclusive() {
  writer_.store(0, std::memory_order_release);
  writer_.notify_all();
  writers_.unlock();
}

}  // namespace tallowcask::port

#endif
