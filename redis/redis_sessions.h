// The session calls served from Redis, with the redis extension's keys and values, so that a
// fleet can move between its session handler and this one server by server: a session is the
// string <prefix><id> (prefix "PHPREDIS_SESSION:" by default) holding the serialized session,
// with a TTL of the session lifetime; its lock is the string <prefix><id>_LOCK.
//
// Locks never lose an update:
//   - every acquisition draws a 128-bit random token, so no two holders ever share one;
//   - acquiring and reading are one round trip (a script: SET lock token NX PX lease, then GET);
//   - writing and releasing are one round trip that checks the token (a script: if the lock
//     still holds this token, SETEX the session and DEL the lock; else nothing): a holder whose
//     lease ran out and was taken over is refused, and the newer data stays;
//   - the lease is always finite, so a killed holder frees the session by itself, and renewed
//     while the holder lives (a thread of its own, token-checked PEXPIRE every third of it);
//   - a busy lock is waited for at most lock_wait, sleeping with jitter between tries, and then
//     the read fails: nothing is ever read or written without the lock.
// Without locking, reads are a GET and writes a SETEX; with a near cache, a lock-free read of a
// session whose copy is current takes no round trip at all, and a locked read of a session whose
// bytes this process knows (it read or wrote them last) gets them from Redis only when they
// changed: Redis compares their digest itself, in the acquiring script.
//
// Scripts run by EVALSHA once their digest is known (SCRIPT LOAD, once per object and script),
// and by EVAL when the server answers NOSCRIPT (restarted, failed over, flushed).
//
// Thread rules: one thread at a time (one object per request thread); nothing is shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "redis/lease_renewer.h"
#include "redis/near_cache.h"
#include "redis/redis_connection.h"

namespace tallowcask::redis {

enum class RedisResult {
  kDone,
  kLockTimedOut,  // another holder kept the lock for all of lock_wait
  kRefused,       // the lock was no longer this holder's: nothing was written
  kFailed,        // the server could not be reached or answered an error: error() says
  kUnreplicated,  // written, but fewer replicas than wait_replicas acknowledged it in time
};

struct LockSettings {
  bool locking = true;
  int64_t wait_ms = 30000;   // the longest wait for a busy lock; 0: one try
  int64_t lease_ms = 30000;  // how long a lock holds unless released or renewed
  // Renew the lease every third of it while the lock is held (redis/lease_renewer.h), so that
  // only a holder that died or lost Redis lets its lock run out.
  bool renew = true;
};

class RedisSessions {
 public:
  explicit RedisSessions(RedisAddress address);

  // Reads the session `id` into *data (empty when there is none). With locking, takes its lock
  // first, in the same round trip, and keeps it until write(), touch(), destroy() or release().
  RedisResult read(std::string_view id, const LockSettings& lock, std::string* data);

  // Stores the session with a TTL of `ttl_seconds` and gives back its lock. When this object
  // holds no lock for `id` (locking off), the write is a plain SETEX.
  RedisResult write(std::string_view id, std::string_view data, int64_t ttl_seconds);

  // lazy_write's path for unchanged data: refreshes the TTL (or stores the data when the key
  // expired meanwhile) and gives back the lock.
  RedisResult touch(std::string_view id, std::string_view data, int64_t ttl_seconds);

  // Removes the session and gives back its lock.
  RedisResult destroy(std::string_view id);

  // Gives back the lock this object holds, if any (a request done without writing).
  RedisResult release();

  // Extends the held lock's lease by lease_ms, if it is still this holder's. kRefused when not.
  // (The renewer does this by itself; this is for a caller that renews on its own.)
  RedisResult renew(int64_t lease_ms);

  // Keeps a near cache of up to `max_bytes` (redis/near_cache.h) for lock-free reads; 0: none.
  void enable_cache(size_t max_bytes);
  NearCache* cache() { return cache_.get(); }

  // Whether the session exists (strict mode's check); false on a failure too.
  RedisResult exists(std::string_view id, bool* found);

  bool holds_lock() const { return !held_key_.empty(); }
  bool holds_lock_of(std::string_view id) const;

  // The cause of the last kFailed or kUnreplicated, naming the server.
  const std::string& error() const { return error_; }
  RedisConnection& connection() { return connection_; }
  // How many renewals the renewer made (tests).
  uint64_t renewals() { return renewer_ == nullptr ? 0 : renewer_->renewals(); }
  // How many locked reads Redis answered "unchanged", no bytes sent (tests, figures).
  uint64_t unchanged_reads() const { return unchanged_reads_; }
  // Whether the renewer still renews a lock (tests).
  bool renewing() { return renewer_ != nullptr && renewer_->renewing(); }

 private:
  enum Script { kAcquire, kWrite, kTouch, kDestroy, kRelease, kRenew, kRead, kScriptCount };

  Reply eval(Script script, std::string_view key, std::string_view lock,
             std::initializer_list<std::string_view> args);
  RedisResult failed();
  RedisResult integer_result(const Reply& reply);
  RedisResult replicated(RedisResult written);
  std::string key_of(std::string_view id) const;
  void forget_lock();
  void orphan_lock();
  void settle_lock(const Reply& reply);
  void release_orphan();
  void start_renewing(int64_t lease_ms);
  NearCache* own_cache();
  bool caching();
  RedisResult get(const std::string& key, std::string* data);
  RedisResult read_unlocked(const std::string& key, NearCache* cache, std::string* data);
  RedisResult remembered(const std::string& key, std::string_view data, const Reply& reply);
  void forget_cached(std::string_view id);

  RedisConnection connection_;
  std::string digests_[kScriptCount];
  std::string held_key_;  // the session key whose lock is held; empty for none
  std::string held_lock_;
  std::string held_token_;
  // A lock this object may hold without knowing: its acquisition or release failed on the way
  // (a timeout), so Redis may have taken it. Given back at the next read, instead of leaving it
  // to block the session until its lease ends.
  std::string orphan_key_;
  std::string orphan_lock_;
  std::string orphan_token_;
  std::string error_;
  std::unique_ptr<NearCache> cache_;
  size_t cache_bytes_ = 0;
  long cache_pid_ = 0;
  uint64_t unchanged_reads_ = 0;
  std::unique_ptr<LeaseRenewer> renewer_;  // made at the first renewed lock
  long renewer_pid_ = 0;                   // the process that made it
};

}  // namespace tallowcask::redis
