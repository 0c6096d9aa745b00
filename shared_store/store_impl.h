// SharedStore::Impl: one process's view of a shared store (its descriptor, its mapping, its
// process entry) and the operations' shared pieces: keys, stripe holds, slot holds, block
// allocation with room made under the cap, growth of a stripe's table.
//
// Thread rules: as SharedStore's. The fork handlers (port::ForkRegistry) give a child its own
// open description of the file at once; the child's first call takes a process entry for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "port/fork_registry.h"
#include "port/robust_mutex.h"
#include "shared_store/arena.h"
#include "shared_store/mapping_layout.h"
#include "shared_store/shared_store.h"
#include "shared_store/shared_table.h"
#include "shared_store/slots.h"

namespace tallowcask {

struct SharedStore::Impl {
  Impl();
  ~Impl();

  // Everything about a key worked out before any lock.
  struct KeyRef {
    shared::TableKey key;
    int32_t stripe;
  };
  KeyRef key_ref(const char* key, uint32_t length) const;
  int32_t stripe_of(const char* key, uint32_t length, uint32_t hash) const;
  void prefetch_home(const KeyRef& key, bool write) const;
  void prefetch_record(const KeyRef& key) const;

  // A stripe's mutex held, with its table; a dead holder's counts are made again first.
  class StripeHold {
   public:
    StripeHold(Impl* store, int32_t stripe);
    shared::SharedTable& table() { return table_; }
    shared::StripeState& state() { return *state_; }

   private:
    shared::StripeState* state_;
    port::RobustGuard guard_;
    shared::SharedTable table_;
  };

  // A thread slot claimed for one operation, released (its names cleared) at the scope's end.
  class SlotHold {
   public:
    explicit SlotHold(Impl* store);
    ~SlotHold();
    bool ok() const { return index_ >= 0; }
    int32_t index() const { return index_; }
    shared::NamedBlock* retiring(int i) { return &slot()->retiring[i]; }
    void clear_pending(int which) {
      slot()->pending[which].offset.store(0, std::memory_order_release);
    }
    void clear_retiring(int i) { slot()->retiring[i].offset.store(0, std::memory_order_release); }
    shared::NamedBlock* spare() { return &slot()->spare; }
    shared::NamedBlock* pending(int which) { return &slot()->pending[which]; }

   private:
    shared::ThreadSlot* slot() { return &store_->header->slots[index_]; }
    Impl* store_;
    int32_t index_;
  };

  // Retiring names a put uses (the replaced record, the old table) and eviction's; expiry
  // uses them all for a batch.
  static constexpr int kReplaced = 0;
  static constexpr int kOldTable = 1;
  static constexpr int kEvicted = 2;

  // Joins again after a fork, when needed. False when the store cannot be used from here.
  bool ready() {
    if (forked.load(std::memory_order_acquire))
      rejoin();
    return entry >= 0;
  }
  void rejoin();
  // Opening (store_file.cc): maps `bytes` of the file; lays out an empty store; empties the
  // file and makes a fresh store in it.
  bool map(int64_t bytes);
  bool format(int64_t max_bytes, int64_t file_bytes);
  bool make_fresh(int64_t max_bytes, std::string* why);
  void maybe_reap();
  void reap_now();  // the reaper's round at once, whenever the last was

  // A block of `size` bytes in `state`, named in the slot's pending[which]; removes expired
  // sessions, then evicts (never `own`'s), when the cap is in the way. 0 with *full set when
  // the cap cannot be met, 0 with it clear when nothing fits for another reason.
  uint64_t allocate(SlotHold& slot, uint32_t size, shared::BlockState state, int which,
                    const KeyRef& own, int64_t oldest_kept, EvictedKeys* evicted, bool* full,
                    int32_t evictions_allowed);
  bool evict_one(SlotHold& slot, const KeyRef& own, EvictedKeys* evicted);
  bool evict_run(SlotHold& slot, uint32_t size, const KeyRef& own, EvictedKeys* evicted,
                 int32_t* evictions);
  // Grows the stripe's table (or clears its tombstones). False when no array could be had.
  bool grow(SlotHold& slot, const KeyRef& key, int64_t oldest_kept, EvictedKeys* evicted,
            bool* full, int32_t evictions_allowed);
  // The slot's spare as the record block for `key` (named pending first), when its size fits
  // `size` closely; else 0.
  uint64_t take_spare(SlotHold& slot, uint32_t size, const KeyRef& key);
  // Keeps `block` (taken out of its table, named retiring[which]) as the slot's spare, giving
  // back the one it had; a large block is given back at once.
  void keep_spare(SlotHold& slot, uint64_t block, int which);
  int put_key(const KeyRef& key, const char* bytes, int32_t length, int64_t stamp,
              int64_t oldest_kept, EvictedKeys* evicted);
  void remove_if_expired(const KeyRef& key, int64_t oldest_kept);
  // Removes the stripe's sessions stamped before `oldest_kept` (all of them when `whole`, else
  // those of one look); how many.
  int64_t expire_stripe(int32_t stripe, int64_t oldest_kept, bool whole);
  bool held_by_table(uint64_t block);

  // Fork handling (port::ForkRegistry).
  Impl* next_live_ = nullptr;
  void lock_for_fork() { rejoin_mutex.lock(); }
  void unlock_after_fork() { rejoin_mutex.unlock(); }
  void after_fork_in_child();
  static void forget_thread_state();
  static uint64_t random();  // this thread's draws (xorshift)

  std::string path;  // for messages
  int fd = -1;
  char* base = nullptr;
  shared::MappingHeader* header = nullptr;
  int64_t mapped_bytes = 0;
  int32_t entry = -1;
  bool filling = false;
  std::atomic<bool> forked{false};
  std::mutex rejoin_mutex;
  shared::Arena arena{nullptr, nullptr};
};

}  // namespace tallowcask
