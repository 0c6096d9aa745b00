// Shard lock candidates for the store, measured by the prototype store (proto_store.h) beside
// the store's own lock. None of them is used by the store itself.
//
//   SpinWriterLock: the store's reader-distributed lock with one change: writers take the
//     writer flag itself by compare-and-swap, spinning briefly and then yielding, instead of
//     queueing on a sleeping mutex first.
//   WordLock: one reader-writer word per shard (readers count up in it, a writer sets a bit,
//     a waiting writer holds readers back), spinning and then yielding; all readers of a shard
//     write its one cache line.
//
// Both follow port/rw_lock.h: shared or exclusive, not recursive, no upgrade, released on the
// thread that took it.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace tallowcask::bench {

// Pauses for a while that grows with `round`, then starts yielding the processor.
inline void back_off(int round) {
  if (round < 16) {
    for (int i = 0; i < (1 << (round / 2)); ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  } else {
    std::this_thread::yield();
  }
}

class SpinWriterLock {
 public:
  void lock_shared();
  void unlock_shared();
  void lock_exclusive();
  void unlock_exclusive();

 private:
  static constexpr int kReaderSlots = 16;
  struct alignas(64) ReaderSlot {
    std::atomic<int32_t> readers{0};
  };
  ReaderSlot slots_[kReaderSlots];
  alignas(64) std::atomic<int32_t> writer_{0};
};

class WordLock {
 public:
  void lock_shared();
  void unlock_shared() { state_.fetch_sub(kReader, std::memory_order_release); }
  void lock_exclusive();
  void unlock_exclusive() { state_.fetch_and(~kWriter, std::memory_order_release); }

 private:
  static constexpr uint32_t kWriter = 1;
  static constexpr uint32_t kWriterWaiting = 2;
  static constexpr uint32_t kReader = 4;
  alignas(64) std::atomic<uint32_t> state_{0};
};

}  // namespace tallowcask::bench
