// Sessions this connection read or wrote, kept in memory while Redis' invalidation channel says
// they are current, so that a lock-free read of one is served with no round trip; and the last
// bytes known of each with their digest, so that a locked read asks Redis whether they are still
// the session's (Redis compares, atomically with taking the lock) instead of fetching them again.
// Known bytes need no channel, Redis' own comparison being what makes them safe to offer; the
// channel starts at the first lock-free read (start_channel()), so that a process that only
// takes locks pays for no thread woken at every change under the prefix.
//
// A thread of its own holds a connection to Redis with client tracking in broadcast mode for the
// sessions' prefix (CLIENT TRACKING on REDIRECT <its own id> BCAST PREFIX p, then SUBSCRIBE
// __redis__:invalidate): every change to a key under the prefix, by any client, expiry and
// eviction included, names the key on the channel, and the copy is current no more. Broadcast mode,
// because default tracking forgets a key when the connection that read it closes. Whenever the
// channel may have missed something the whole cache is flushed: at a disconnect or a failed
// connect, a ping not answered within the read timeout, FLUSHDB/FLUSHALL (a message without
// keys); nothing is cached as current while the channel is down.
//
// A read that misses takes a ticket before it asks Redis and installs the answer only if no
// invalidation of that key, and no flush, came in between: a copy served as current is never
// older than the last change the channel reported. An invalidation makes a copy "known" only:
// never served by lookup(), but offered by known() for a check that Redis makes itself, so a
// change the channel has not reported yet (it lags the write a little) is never read as current.
//
// Thread rules: lookup(), known(), begin_fetch(), finish_fetch(), remember() and forget() are
// called by the owner's thread; the channel's thread shares only the guarded table with it and
// talks to Redis holding no lock. Destroying the cache stops and joins its thread. A process that
// forked must not touch a cache its parent made: RedisSessions leaves it be.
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
  // Bytes of a session as Redis held them, with Redis' digest of them (redis.sha1hex, lowercase
  // hex); an empty digest when it is not known.
  struct Copy {
    std::string data;
    std::string digest;
  };
  using CopyPtr = std::shared_ptr<const Copy>;

  // Holds at most `max_bytes` of session data; when a copy does not fit, the cache starts over.
  NearCache(const RedisAddress& address, size_t max_bytes);
  ~NearCache();
  NearCache(const NearCache&) = delete;
  NearCache& operator=(const NearCache&) = delete;

  // Starts the invalidation channel's thread, if it is not running yet.
  void start_channel();

  // The current copy of `key` into *data; false when there is none (or the channel is down).
  bool lookup(const std::string& key, std::string* data);

  // The last bytes known of `key` with their digest, current or not; null when there are none.
  // Only for a read that has Redis check them.
  CopyPtr known(const std::string& key);

  // Before asking Redis for `key`: a ticket for finish_fetch(), 0 when nothing may be cached as
  // current now (the channel is down).
  uint64_t begin_fetch(const std::string& key);
  // After: keeps `copy` as the current copy of `key` unless the key changed or the cache was
  // flushed since begin_fetch(), or the ticket is 0: then as known bytes only (remember()), when
  // it has a digest.
  void finish_fetch(const std::string& key, uint64_t ticket, CopyPtr copy);
  void finish_fetch(const std::string& key, uint64_t ticket, std::string_view data,
                    std::string_view digest = {});

  // Keeps `copy` as the known (not current) bytes of `key`: this connection just wrote them, and
  // the channel will report that write as a change.
  void remember(const std::string& key, CopyPtr copy);

  // Drops what is kept of `key` (this connection is changing it).
  void forget(const std::string& key);

  // Whether the channel is subscribed and current; how many flushes there were (tests).
  bool live();
  uint64_t flushes();

 private:
  // The copy is shared, so that a lookup takes a reference under the lock and copies the bytes
  // after; nothing under the lock allocates (nodes are made outside it, buckets never grow).
  struct Entry {
    CopyPtr copy;          // the last bytes known; null for none
    uint64_t ticket = 0;   // nonzero while a fetch is under way
    bool current = false;  // no change reported since `copy` was fetched
  };
  using Table = std::unordered_map<std::string, Entry>;

  static Table fresh_table();
  void run();
  void flush(Table* dropped) REQUIRES(mutex_);
  void invalidate(const std::string& key);
  Table::iterator entry(const std::string& key, Table::node_type* node) REQUIRES(mutex_);
  bool install(Entry* entry, CopyPtr* copy) REQUIRES(mutex_);
  void start_over() EXCLUDES(mutex_);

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
