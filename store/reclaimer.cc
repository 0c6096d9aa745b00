#include "store/reclaimer.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <new>

#include "port/fork_registry.h"
#include "port/heap.h"
#include "store/reclaim.h"

namespace tallowcask {
namespace {

using Clock = std::chrono::steady_clock;

// Records released per hold of slice_mutex_.
constexpr uint32_t kReleaseChunk = 256;

}  // namespace

ReleaseBatch::~ReleaseBatch() {
  release_rest();
  if (entries_ != fallback_)
    port::heap_free(entries_);
}

SessionRecord** ReleaseBatch::next_slice() {
  if (size_ + kSliceSessions > capacity_ && !grow())
    release_rest();
  return entries_ + size_;
}

void ReleaseBatch::added(uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    bytes_ += session_bytes(entries_[size_ + i]);
  size_ += count;
}

bool ReleaseBatch::grow() {
  if (capacity_ >= kMost)
    return false;
  const uint32_t wanted = entries_ == fallback_ ? kFirst : capacity_ * 2;
  auto* grown = static_cast<SessionRecord**>(port::heap_alloc(sizeof(SessionRecord*) * wanted));
  if (grown == nullptr)
    return false;
  std::copy(entries_, entries_ + size_, grown);
  if (entries_ != fallback_)
    port::heap_free(entries_);
  entries_ = grown;
  capacity_ = wanted;
  return true;
}

void ReleaseBatch::sort() {
  std::sort(entries_ + released_, entries_ + size_);
}

bool ReleaseBatch::release_some(uint32_t most) {
  const uint32_t end = size_ - released_ > most ? released_ + most : size_;
  for (; released_ < end; ++released_)
    release_record(entries_[released_]);
  if (released_ < size_)
    return false;
  size_ = released_ = 0;
  bytes_ = 0;
  return true;
}

Reclaimer::Reclaimer(SessionStore* store, ReclaimedFn reclaimed, void* context)
    : store_(store), reclaimed_(reclaimed), context_(context) {
  port::ForkRegistry<Reclaimer>::add(this);
}

Reclaimer::~Reclaimer() {
  stop();
  port::ForkRegistry<Reclaimer>::remove(this);
}

// Once the thread runs, a note only raises the wanted cutoff: the first note of a new cutoff
// (about once a second) swaps it in, every other one just reads it.
bool Reclaimer::note(int64_t oldest_kept) {
  if (running_.load(std::memory_order_acquire)) {
    raise(oldest_kept);
    return true;
  }
  if (oldest_kept <= start_failed_at_.load(std::memory_order_relaxed))
    return false;
  int64_t checked = checked_.load(std::memory_order_relaxed);
  if (oldest_kept <= checked ||
      !checked_.compare_exchange_strong(checked, oldest_kept, std::memory_order_relaxed))
    return true;
  if (!work_due(oldest_kept) || start(oldest_kept))
    return true;
  start_failed_at_.store(oldest_kept, std::memory_order_relaxed);
  return false;
}

bool Reclaimer::work_due(int64_t oldest_kept) const {
  for (int32_t stripe = 0; stripe < kStripeCount; ++stripe) {
    if (may_hold_expired(store_, stripe, oldest_kept))
      return true;
  }
  return false;
}

// The thread starts with the cutoff that found work, and makes its first pass at once.
bool Reclaimer::start(int64_t oldest_kept) {
  {
    port::MutexLock hold(mutex_);
    if (thread_ == nullptr) {
      wanted_.store(oldest_kept);
      wake_pending_.store(true);
      stop_asked_.store(false);
      try {
        thread_ = new std::thread(&Reclaimer::run, this);
      } catch (...) {
        thread_ = nullptr;
        return false;
      }
      running_.store(true, std::memory_order_release);
      return true;
    }
  }
  raise(oldest_kept);  // another request started it meanwhile
  return true;
}

// The wanted cutoff and the thread's sleep are sequentially consistent, so that a note that
// raises the cutoff and a thread that goes to sleep without a deadline always see each other.
void Reclaimer::raise(int64_t oldest_kept) {
  int64_t seen = wanted_.load(std::memory_order_relaxed);
  while (oldest_kept > seen) {
    if (wanted_.compare_exchange_weak(seen, oldest_kept, std::memory_order_seq_cst,
                                      std::memory_order_relaxed)) {
      if (oldest_kept > due_above_.load(std::memory_order_relaxed) || sleeping_.load())
        wake();
      return;
    }
  }
}

void Reclaimer::wake() {
  if (wake_pending_.exchange(true))
    return;  // asked already
  port::MutexLock hold(mutex_);
  wake_.notify_one();
}

void Reclaimer::stop() {
  std::thread* thread;
  {
    port::MutexLock hold(mutex_);
    thread = thread_;
    if (thread == nullptr)
      return;
    stopping_ = true;
    stop_asked_.store(true);
    wake_.notify_one();
  }
  thread->join();
  delete thread;
  port::MutexLock hold(mutex_);
  thread_ = nullptr;
  stopping_ = false;
  running_.store(false, std::memory_order_release);
  stop_asked_.store(false);
  wake_pending_.store(false);
  wanted_.store(kNothing);
  checked_.store(kNothing);
}

ReclaimerStats Reclaimer::stats() const {
  return {passes_.load(std::memory_order_relaxed), removed_.load(std::memory_order_relaxed)};
}

// Waits for a wake, or a second; takes what was noted meanwhile and makes a pass with it. A
// second that brought no note puts the thread to sleep until a note wakes it.
void Reclaimer::run() {
  bool idle = false;
  for (;;) {
    {
      port::MutexLock hold(mutex_);
      const Clock::time_point deadline = Clock::now() + std::chrono::seconds(1);
      while (!stopping_ && !wake_pending_.load()) {
        if (idle) {
          sleeping_.store(true);
          if (wanted_.load() != kNothing) {
            sleeping_.store(false);
            break;
          }
          wake_.wait_until(mutex_, Clock::now() + std::chrono::hours(1));
          sleeping_.store(false);
        } else if (!wake_.wait_until(mutex_, deadline) && Clock::now() >= deadline) {
          break;
        }
      }
      if (stopping_)
        return;
    }
    wake_pending_.store(false);
    const int64_t oldest_kept = wanted_.exchange(kNothing);
    idle = oldest_kept == kNothing;
    if (!idle)
      pass(oldest_kept);
  }
}

// Slices until the stripe's bound says nothing expired is left, for at most two rounds of its
// buckets beyond the slices that come back full: a round under way when the pass began finishes
// with a bound from before this cutoff, and the next round takes what that one had passed.
int64_t Reclaimer::reclaim_stripe(int32_t stripe, int64_t oldest_kept) {
  if (!may_hold_expired(store_, stripe, oldest_kept))
    return 0;
  uint32_t buckets = 0;
  {
    // Every hold of a stripe lock is taken inside slice_mutex_, this short one too: a fork
    // that came while this thread held the stripe shared would leave the child a reader that
    // never lets go, and its first writer of that stripe would wait for ever.
    port::MutexLock hold(slice_mutex_);
    store_->read_stripe(stripe, [&](const StripeTable& table) { buckets = table.bucket_count(); });
  }
  uint32_t sparse_slices = 2 * (buckets / kSliceBuckets + 1);
  int64_t removed = 0;
  while (!stop_asked_.load(std::memory_order_relaxed) &&
         may_hold_expired(store_, stripe, oldest_kept)) {
    uint32_t count;
    int64_t held;
    {
      port::MutexLock hold(slice_mutex_);
      count = take_expired_slice(store_, stripe, oldest_kept, batch_.next_slice());
      batch_.added(count);
      held = batch_.bytes();
    }
    if (held > batch_limit())
      release_batch();
    removed += count;
    if (count < static_cast<uint32_t>(kSliceSessions) && --sparse_slices == 0)
      break;
  }
  return removed;
}

// After the pass, notes wake the thread for a cutoff above the oldest bound left, or above this
// cutoff when the store is empty (what is written next is stamped later than anything seen).
// Never for one at or below this cutoff: a stripe whose bound stays older (its round kept
// seeing older stamps) waits for the next cutoff instead of waking the thread at every note.
// Stamps older than the bound left that reach the store by other ways (a fill, another
// process's journal) are found by the look once a second.
void Reclaimer::pass(int64_t oldest_kept) {
  int64_t removed = 0;
  int64_t oldest_left = StripeTable::kNoStamp;
  for (int32_t stripe = 0; stripe < kStripeCount; ++stripe) {
    if (stop_asked_.load(std::memory_order_relaxed))
      break;
    removed += reclaim_stripe(stripe, oldest_kept);
    oldest_left = std::min(oldest_left, store_->oldest_stamp_bound(stripe));
  }
  release_batch();
  if (oldest_left == StripeTable::kNoStamp)
    oldest_left = oldest_kept;
  due_above_.store(std::max(oldest_left, oldest_kept), std::memory_order_relaxed);
  passes_.fetch_add(1, std::memory_order_relaxed);
  removed_.fetch_add(removed, std::memory_order_relaxed);
  if (removed > 0 && reclaimed_ != nullptr)
    reclaimed_(context_, oldest_kept);
}

// Memory removed from the store is not given back until the batch is released: a bound that
// keeps the process near its cap while sessions expire and others are written.
int64_t Reclaimer::batch_limit() const {
  const int64_t cap = store_->max_bytes();
  return cap > 0 ? cap / 16 : int64_t{16} << 20;
}

// Sorted and released in chunks, each under slice_mutex_, so that a fork finds the batch whole
// and waits for one chunk at most.
void Reclaimer::release_batch() {
  {
    port::MutexLock hold(slice_mutex_);
    batch_.sort();
  }
  for (bool done = false; !done;) {
    port::MutexLock hold(slice_mutex_);
    done = batch_.release_some(kReleaseChunk);
  }
}

// In the child, with every lock held by this (its only) thread: the parent's thread is not
// ours to join or wait for.
// The thread holds slice_mutex_ across every hold of a stripe lock, and mutex_ is taken by
// starting and waking it: with both held here, the thread is between slices or asleep.
void Reclaimer::lock_for_fork() NO_THREAD_SAFETY_ANALYSIS {
  mutex_.lock();
  slice_mutex_.lock();
}

void Reclaimer::unlock_after_fork() NO_THREAD_SAFETY_ANALYSIS {
  slice_mutex_.unlock();
  mutex_.unlock();
}

void Reclaimer::after_fork_in_child() NO_THREAD_SAFETY_ANALYSIS {
  thread_ = nullptr;
  stopping_ = false;
  running_.store(false);
  wake_pending_.store(false);
  sleeping_.store(false);
  stop_asked_.store(false);
  wanted_.store(kNothing);
  due_above_.store(kNothing);
  checked_.store(kNothing);
  start_failed_at_.store(kNothing);
  new (&wake_) port::CondVar;
  batch_.release_rest();  // what the parent's thread had removed and not yet released
}

}  // namespace tallowcask
