// Reclaimer: a thread of the process that removes a store's expired sessions in the background,
// so that a request only notes which sessions it counts as expired and never pays for removing
// them.
//
// A request calls note(oldest_kept) with the oldest stamp it still serves; most calls cost two
// atomic loads (4 to 6 ns measured). The thread takes the highest of the cutoffs noted since it
// last looked and removes the sessions stamped before it from every stripe whose stamp bound says
// it may hold some, one slice per hold of the stripe's lock (expire_slice in store/reclaim.h), each
// slice's records released after unlocking. It looks once a second while requests note, and at
// once when a note's cutoff passes the oldest bound its last pass left; after a second without
// notes it sleeps until the next one. A process has no thread until a note finds work: until
// then notes look at the stripes' bounds themselves, once per new cutoff (once a second).
//
// The records a pass removes are released together, in order of address, at the pass's end (or
// once the batch holds 1/16 of the memory cap, 16 MiB without one, or 65,536 records): sessions
// written one after another lie side by side on the heap, and freed in that order each one joins
// the free block its neighbour has just left, instead of every free touching cold blocks around it
// (a quarter to a third less CPU a session, measured).
//
// Thread rules: note() from any thread at any time. stop() and the destructor run on one thread
// while no other thread calls note() (module shutdown, a test's end); a note after stop() starts
// the thread again. The thread touches nothing but the store and the `reclaimed` callback,
// which it calls after a pass that removed sessions, holding no lock. fork() waits for the
// thread to finish its slice, so a child never inherits a stripe lock the thread held; the child
// releases what the parent's batch held, has no thread, and its first note that finds work
// starts its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>

#include "port/fork_registry.h"
#include "port/mutex.h"
#include "port/thread_annotations.h"
#include "store/reclaim.h"
#include "store/session_store.h"

namespace tallowcask {

// Called on the reclaimer's thread after a pass removed sessions stamped before `oldest_kept`
// (every one of them, unless the pass was stopped).
using ReclaimedFn = void (*)(void* context, int64_t oldest_kept);

// The records a pass removed and has not yet released, in an array that grows on the process
// heap (never under a lock); when the heap refuses, or kMost are held, what it holds is released
// and it goes on. Belongs to the reclaimer's thread, which changes it under slice_mutex_.
class ReleaseBatch {
 public:
  ReleaseBatch() = default;
  ~ReleaseBatch();  // releases what is left
  ReleaseBatch(const ReleaseBatch&) = delete;
  ReleaseBatch& operator=(const ReleaseBatch&) = delete;

  // Where the next slice's records go: room for kSliceSessions; added() says how many came.
  SessionRecord** next_slice();
  void added(uint32_t count);
  // Heap bytes of the sessions held, as the store counted them.
  int64_t bytes() const { return bytes_; }

  // Orders what is not yet released by address.
  void sort();
  // Releases up to `most` more; true when none is left (the batch is then empty).
  bool release_some(uint32_t most);
  void release_rest() { release_some(size_); }

 private:
  static constexpr uint32_t kFirst = 1024;
  static constexpr uint32_t kMost = 1 << 16;

  bool grow();

  SessionRecord* fallback_[kSliceSessions];
  SessionRecord** entries_ = fallback_;
  uint32_t size_ = 0;
  uint32_t released_ = 0;  // entries_[0, released_) are released already
  uint32_t capacity_ = kSliceSessions;
  int64_t bytes_ = 0;
};

struct ReclaimerStats {
  int64_t passes = 0;   // passes that looked at the stripes
  int64_t removed = 0;  // sessions they removed
};

class Reclaimer {
 public:
  // `store` must outlive the reclaimer. Allocates nothing and starts no thread.
  explicit Reclaimer(SessionStore* store, ReclaimedFn reclaimed = nullptr, void* context = nullptr);
  ~Reclaimer();  // stops the thread
  Reclaimer(const Reclaimer&) = delete;
  Reclaimer& operator=(const Reclaimer&) = delete;

  // Notes that a request counts sessions stamped before `oldest_kept` as expired. Returns false
  // only when work is due and no thread could be started for it: the caller then reclaims a
  // share itself (expire_step), and a later cutoff tries again.
  bool note(int64_t oldest_kept);

  // Stops the thread after its slice and joins it; nothing when none runs.
  void stop();

  // Whether a thread of this process runs.
  bool running() const { return running_.load(std::memory_order_acquire); }

  ReclaimerStats stats() const;

 private:
  static constexpr int64_t kNothing = std::numeric_limits<int64_t>::min();

  bool work_due(int64_t oldest_kept) const;
  bool start(int64_t oldest_kept);
  void raise(int64_t oldest_kept);
  void wake();
  void run();
  int64_t reclaim_stripe(int32_t stripe, int64_t oldest_kept);
  int64_t batch_limit() const;
  void pass(int64_t oldest_kept);
  void release_batch();
  void lock_for_fork();
  void unlock_after_fork();
  void after_fork_in_child();
  friend class port::ForkRegistry<Reclaimer>;

  SessionStore* const store_;
  const ReclaimedFn reclaimed_;
  void* const context_;

  // What requests note, each on a line of its own.
  alignas(64) std::atomic<int64_t> wanted_{kNothing};  // highest cutoff noted since the last take
  std::atomic<bool> running_{false};                   // a thread of this process runs
  alignas(64) std::atomic<int64_t> due_above_{
      kNothing};                            // a cutoff above this has work (the
                                            // last pass's oldest bound, or its cutoff)
  std::atomic<int64_t> checked_{kNothing};  // without a thread: the highest cutoff looked at
  std::atomic<int64_t> start_failed_at_{kNothing};  // the cutoff at which a thread would not start
  std::atomic<bool> wake_pending_{false};           // a wake is asked for and not yet taken
  std::atomic<bool> sleeping_{false};               // the thread waits with no deadline
  std::atomic<bool> stop_asked_{false};

  port::Mutex mutex_;  // the thread's sleep and start; leaf, taken after nothing else
  port::CondVar wake_;
  std::thread* thread_ GUARDED_BY(mutex_) = nullptr;  // leaked, not joined, in a child after fork
  bool stopping_ GUARDED_BY(mutex_) = false;

  // Held by the thread across each slice (a stripe lock) and each change to the batch, so that
  // fork() finds the thread holding no stripe lock and the batch whole (the child releases it).
  port::Mutex slice_mutex_;
  ReleaseBatch batch_ GUARDED_BY(slice_mutex_);

  std::atomic<int64_t> passes_{0};
  std::atomic<int64_t> removed_{0};

  Reclaimer* next_live_ = nullptr;  // the list of live reclaimers, for the fork handlers
};

}  // namespace tallowcask
