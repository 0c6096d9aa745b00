// Sessions this connection read, kept in memory while Redis' invalidation channel says they are
// current, so that a lock-free read of one is served with no round trip.
//
// A thread of its own holds a connection to Redis with client tracking in broadcast mode for the
// sessions' prefix (CLIENT TRACKING on REDIRECT <its own id> BCAST PREFIX p, then SUBSCRIBE
// __redis__:invalidate): every change to a key under the prefix, by any client, expiry and
// eviction included, names the key on the channel, and the cached copy goes. Broadcast mode,
// because default tracking forgets a key when the connection that read it closes. Whenever the
// channel may have missed something the whole cache is flushed: at a disconnect or a failed
// connect, a ping not answered within the read timeout, FLUSHDB/FLUSHALL (a message without
// keys); nothing is cached while the channel is down.
//
// A read that misses takes a ticket before it asks Redis and installs the answer only if no
// invalidation of that key, and no flush, came in between: a copy is never older than the last
// change the channel reported.
//
// Thread rules: lookup(), begin_fetch(), finish_fetch() and forget() are called by the owner's
// thread; the channel's thread shares only the guarded table with it and talks to Redis holding
// no lock. Destroying the cache stops and joins its thread. A process that forked must not touch
// a cache its parent made: RedisSessions leaves it be.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "port/mutex.h"
#include "port/thread.h"
#include "redis/redis_address.h"

namespace tallowcask::redis {

class NearCache {
 public:
  // Holds at most `max_bytes` of session data; when a copy does not fit, the cache starts over.
  NearCache(const RedisAddress& address, size_t max_bytes);
  ~NearCache();
  NearCache(const NearCache&) = delete;
  NearCache& operator=(const NearCache&) = delete;

  // The current copy of `key` into *data; false when there is none (or the channel is down).
  bool lookup(const std::string& key, std::string* data);

  // Before asking Redis for `key`: a ticket for finish_fetch(), 0 when nothing may be cached now.
  uint64_t begin_fetch(const std::string& key);
  // After: keeps `data` as the copy of `key` unless the key changed or the cache was flushed
  // since begin_fetch().
  void finish_fetch(const std::string& key, uint64_t ticket, std::string_view data);

  // Drops the copy of `key` (this connection is changing it).
  void forget(const std::string& key);

  // Whether the channel is subscribed and current; how many flushes there were (tests).
  bool live();
  uint64_t flushes();

 private:
  // The copy is shared, so that a lookup takes a reference under the lock and copies the bytes
  // after; nothing under the lock allocates (nodes are made outside it, buckets never grow).
  struct Entry {
    std::shared_ptr<const std::string> data;  // null while a fetch is under way
    uint64_t ticket = 0;                      // nonzero while a fetch is under way
  };
  using Table = std::unordered_map<std::string, Entry>;

  static Table fresh_table();
  void run();
  void flush(Table* dropped) REQUIRES(mutex_);
  void invalidate(const std::string& key);

  const RedisAddress address_;
  const size_t max_bytes_;
  port::Mutex mutex_;
  Table entries_ GUARDED_BY(mutex_);
  size_t bytes_ GUARDED_BY(mutex_) = 0;
  bool live_ GUARDED_BY(mutex_) = false;
  uint64_t next_ticket_ GUARDED_BY(mutex_) = 0;
  uint64_t flushes_ GUARDED_BY(mutex_) = 0;
  std::atomic<bool> stopping_{false};
  port::Thread thread_;
};

}  // namespace tallowcask::redis
