// POSIX side of RwLock (see port/rw_lock.h for the contract).
//
// Default: a reader-distributed lock. Each thread is given one of kReaderSlots counters, each on
// its own cache line; a reader bumps its counter and proceeds unless a writer holds the flag. A
// writer takes the flag by compare-and-swap and then waits until every counter has drained.
// Whoever meets a held flag backs off: a few pauses, then yields, and only then sleeps on the
// flag, so the short holds of ordinary writes are handed over without a system call while long
// holds (a dump of a shard to disk) do not keep waiting threads spinning.
#pragma once

#include <atomic>
#include <cstdint>

#include "port/thread_annotations.h"

namespace tallowcask::port {

class CAPABILITY("shard lock") RwLock {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock_shared() ACQUIRE_SHARED();
  void unlock_shared() RELEASE_SHARED();
  void lock_exclusive() ACQUIRE();
  void unlock_exclusive() RELEASE();

 private:
  static constexpr int kReaderSlots = 16;
  struct alignas(64) ReaderSlot {
    std::atomic<int32_t> readers{0};
  };

  void wait_while_held();

  ReaderSlot slots_[kReaderSlots];
  alignas(64) std::atomic<int32_t> writer_{0};  // 1 while a writer holds or is draining readers
  std::atomic<int32_t> sleepers_{0};            // threads asleep on writer_
};

}  // namespace tallowcask::port
