#include "service/session_lock_table.h"

#include <chrono>
#include <cstring>

#include "port/heap.h"

namespace tallowcask {

// A thread waiting for a lock: lives on that thread's stack for the length of its wait, queued
// on the entry it waits for. Fields are guarded by the shard's mutex.
struct LockWaiter {
  port::CondVar woken;
  LockWaiter* next = nullptr;
  bool granted = false;  // set by unlock() as it hands the lock over
};

// The entry of one locked id, on the process heap with the id's bytes after it. Every field but
// the constant ones (shard, hash, length, the key) is guarded by the shard's mutex. While the entry
// is in the table it is held by exactly one owner; the queue holds the ones waiting, oldest first.
struct SessionLock {
  SessionLock* next;  // in the shard's list
  LockWaiter* first;
  LockWaiter* last;
  size_t shard;
  uint64_t hash;
  size_t length;

  // The id's bytes, right after the entry, not terminated.
  char* key() { return reinterpret_cast<char*>(this + 1); }
  const char* key() const { return reinterpret_cast<const char*>(this + 1); }
};

namespace {

// FNV-1a over the id's bytes, finished with a multiply-xorshift so that the high bits, which
// pick the shard, depend on every byte.
uint64_t hash_of(const char* key, size_t length) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < length; ++i) {
    h ^= static_cast<unsigned char>(key[i]);
    h *= 1099511628211ull;
  }
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ull;
  h ^= h >> 32;
  return h;
}

}  // namespace

SessionLockTable::~SessionLockTable() {
  for (Shard& shard : shards_) {
    SessionLock* entry = nullptr;
    {
      port::MutexLock guard(shard.mutex);
      entry = shard.head;
      shard.head = nullptr;
      shard.count = 0;
    }
    while (entry != nullptr) {
      SessionLock* next = entry->next;
      port::heap_free(entry);
      entry = next;
    }
  }
}

SessionLock* SessionLockTable::find(const Shard& shard, uint64_t hash, const char* key,
                                    size_t length) {
  for (SessionLock* entry = shard.head; entry != nullptr; entry = entry->next) {
    if (entry->hash == hash && entry->length == length &&
        std::memcmp(entry->key(), key, length) == 0)
      return entry;
  }
  return nullptr;
}

void SessionLockTable::unlink(Shard& shard, SessionLock* entry) {
  SessionLock** link = &shard.head;
  while (*link != entry)
    link = &(*link)->next;
  *link = entry->next;
  --shard.count;
}

LockResult SessionLockTable::lock(const char* key, size_t length, int64_t wait_ms,
                                  SessionLock** held) {
  *held = nullptr;
  const uint64_t hash = hash_of(key, length);
  const size_t index = static_cast<size_t>(hash >> 32) % kShards;
  Shard& shard = shards_[index];

  // The entry is made before the shard is locked, as the first locker of an id needs one: the
  // only case where it goes unused is an id someone else holds, and then this thread waits anyway.
  auto* fresh = static_cast<SessionLock*>(port::heap_alloc(sizeof(SessionLock) + length));
  if (fresh == nullptr)
    return LockResult::kNoMemory;
  fresh->next = nullptr;
  fresh->first = fresh->last = nullptr;
  fresh->shard = index;
  fresh->hash = hash;
  fresh->length = length;
  std::memcpy(fresh->key(), key, length);

  SessionLock* spare = fresh;  // freed after the shard is unlocked, unless it went in
  LockResult result = LockResult::kLocked;
  {
    port::MutexLock guard(shard.mutex);
    SessionLock* entry = find(shard, hash, key, length);
    if (entry == nullptr) {
      fresh->next = shard.head;
      shard.head = fresh;
      ++shard.count;
      spare = nullptr;
      *held = fresh;
    } else {
      result = wait_turn(shard, entry, wait_ms);
      if (result == LockResult::kLocked)
        *held = entry;
    }
  }
  port::heap_free(spare);
  return result;
}

LockResult SessionLockTable::wait_turn(Shard& shard, SessionLock* entry, int64_t wait_ms) {
  waited_.fetch_add(1, std::memory_order_relaxed);
  if (wait_ms <= 0) {
    timed_out_.fetch_add(1, std::memory_order_relaxed);
    return LockResult::kTimedOut;
  }
  // A wait beyond any request's life is as good as forever, and keeps the deadline in range.
  constexpr int64_t kLongestWaitMs = int64_t{1} << 40;  // about 35 years
  if (wait_ms > kLongestWaitMs)
    wait_ms = kLongestWaitMs;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);

  LockWaiter me;
  if (entry->last == nullptr)
    entry->first = &me;
  else
    entry->last->next = &me;
  entry->last = &me;
  ++shard.waiting;
  while (!me.granted && me.woken.wait_until(shard.mutex, deadline)) {
  }
  --shard.waiting;
  if (me.granted)
    return LockResult::kLocked;
  // Out of time: leave the queue. The entry stays, as its holder still has it.
  LockWaiter** link = &entry->first;
  LockWaiter* before = nullptr;
  while (*link != &me) {
    before = *link;
    link = &(*link)->next;
  }
  *link = me.next;
  if (entry->last == &me)
    entry->last = before;
  timed_out_.fetch_add(1, std::memory_order_relaxed);
  return LockResult::kTimedOut;
}

void SessionLockTable::unlock(SessionLock* held) {
  if (held == nullptr)
    return;
  Shard& shard = shards_[held->shard];
  {
    port::MutexLock guard(shard.mutex);
    LockWaiter* next = held->first;
    if (next != nullptr) {
      held->first = next->next;
      if (held->first == nullptr)
        held->last = nullptr;
      next->granted = true;
      // Under the mutex: once it is released the waiter may see `granted`, return, and take its
      // condition variable with it.
      next->woken.notify_one();
      return;
    }
    unlink(shard, held);
  }
  port::heap_free(held);
}

bool SessionLockTable::is_for(const SessionLock* held, const char* key, size_t length) {
  return held != nullptr && held->length == length && std::memcmp(held->key(), key, length) == 0;
}

uint64_t SessionLockTable::lock_hash(const SessionLock* held) {
  return held->hash;
}

size_t SessionLockTable::entries() const {
  return figures().held;
}

size_t SessionLockTable::waiting() const {
  return figures().waiting;
}

LockFigures SessionLockTable::figures() const {
  LockFigures figures;
  for (const Shard& shard : shards_) {
    port::MutexLock guard(shard.mutex);
    figures.held += shard.count;
    figures.waiting += shard.waiting;
  }
  figures.waited = waited_.load(std::memory_order_relaxed);
  figures.timed_out = timed_out_.load(std::memory_order_relaxed);
  return figures;
}

}  // namespace tallowcask
