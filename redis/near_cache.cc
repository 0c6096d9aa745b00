#include "redis/near_cache.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "redis/redis_connection.h"

namespace tallowcask::redis {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPingEvery = std::chrono::seconds(1);
constexpr int kPollMs = 50;  // how soon the thread sees that it must stop

std::string_view text_of(const redisReply* reply) {
  return reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS
             ? std::string_view(reply->str, reply->len)
             : std::string_view();
}

}  // namespace

// An empty table whose buckets are made: inserts into it never allocate them.
NearCache::Table NearCache::fresh_table() {
  Table table;
  table.max_load_factor(1e9f);
  table.rehash(4096);
  return table;
}

NearCache::NearCache(const RedisAddress& address, size_t max_bytes)
    : address_(address), max_bytes_(max_bytes), entries_(fresh_table()) {}

void NearCache::start_channel() {
  if (!thread_.started())
    thread_.start([this] { run(); });
}

NearCache::~NearCache() {
  stopping_.store(true, std::memory_order_release);
  thread_.join();
}

bool NearCache::lookup(const std::string& key, std::string* data) {
  CopyPtr copy;
  {
    port::MutexLock lock(mutex_);
    if (!live_)
      return false;
    const auto at = entries_.find(key);
    if (at == entries_.end() || !at->second.current || at->second.copy == nullptr)
      return false;
    copy = at->second.copy;
  }
  data->assign(copy->data);
  return true;
}

NearCache::CopyPtr NearCache::known(const std::string& key) {
  port::MutexLock lock(mutex_);
  const auto at = entries_.find(key);
  if (at == entries_.end() || at->second.copy == nullptr || at->second.copy->digest.empty())
    return nullptr;
  return at->second.copy;
}

// The entry of `key`, made from `node` (a node made before the lock) when there is none.
NearCache::Table::iterator NearCache::entry(const std::string& key, Table::node_type* node) {
  auto at = entries_.find(key);
  if (at == entries_.end())
    at = entries_.insert(std::move(*node)).position;
  return at;
}

// Puts *copy in `entry`, the one it replaces going back through *copy to be freed after the
// lock; false, and nothing changed, when it does not fit.
bool NearCache::install(Entry* entry, CopyPtr* copy) {
  const size_t old_size = entry->copy == nullptr ? 0 : entry->copy->data.size();
  const size_t new_size = *copy == nullptr ? 0 : (*copy)->data.size();
  if (bytes_ - old_size + new_size > max_bytes_)
    return false;
  bytes_ = bytes_ - old_size + new_size;
  entry->copy.swap(*copy);
  return true;
}

// A copy that did not fit: the cache starts over, its table made before the lock (rarely: a
// table's buckets are made at once, too many to make at every install).
void NearCache::start_over() {
  Table dropped = fresh_table();
  port::MutexLock lock(mutex_);
  flush(&dropped);
}

uint64_t NearCache::begin_fetch(const std::string& key) {
  Table node_holder;
  node_holder.emplace(key, Entry());
  Table::node_type node = node_holder.extract(node_holder.begin());
  port::MutexLock lock(mutex_);
  if (!live_)
    return 0;
  const uint64_t ticket = ++next_ticket_;
  const auto at = entry(key, &node);
  at->second.current = false;
  at->second.ticket = ticket;
  return ticket;
}

void NearCache::finish_fetch(const std::string& key, uint64_t ticket, CopyPtr copy) {
  if (ticket != 0) {
    bool did_not_fit = false;
    {
      port::MutexLock lock(mutex_);
      const auto at = entries_.find(key);
      if (at != entries_.end() && at->second.ticket == ticket) {
        at->second.ticket = 0;
        if (install(&at->second, &copy)) {
          at->second.current = at->second.copy != nullptr;
          return;
        }
        did_not_fit = true;
      }
    }
    if (did_not_fit) {
      start_over();
      return;
    }
  }
  // No ticket, or the key changed (or the cache was flushed) while Redis answered: not current,
  // but bytes Redis gave with their digest stay known, for a check that Redis makes itself. A
  // change reported in that moment (often the very change this fetch read) must not make the
  // next locked read fetch the bytes again.
  if (copy != nullptr && !copy->digest.empty())
    remember(key, std::move(copy));
}

void NearCache::finish_fetch(const std::string& key, uint64_t ticket, std::string_view data,
                             std::string_view digest) {
  if (ticket != 0 || !digest.empty())
    finish_fetch(key, ticket,
                 std::make_shared<const Copy>(Copy{std::string(data), std::string(digest)}));
}

void NearCache::remember(const std::string& key, CopyPtr copy) {
  Table node_holder;
  node_holder.emplace(key, Entry());
  Table::node_type node = node_holder.extract(node_holder.begin());
  {
    port::MutexLock lock(mutex_);
    const auto at = entry(key, &node);
    at->second.current = false;
    at->second.ticket = 0;
    if (install(&at->second, &copy))
      return;
  }
  start_over();
}

// A change reported by the channel: the copy is current no more, and a fetch under way is not
// kept; its bytes stay known for a check by Redis.
void NearCache::invalidate(const std::string& key) {
  port::MutexLock lock(mutex_);
  const auto at = entries_.find(key);
  if (at == entries_.end())
    return;
  at->second.current = false;
  at->second.ticket = 0;
}

void NearCache::forget(const std::string& key) {
  Table::node_type node;  // freed after the lock
  port::MutexLock lock(mutex_);
  const auto at = entries_.find(key);
  if (at == entries_.end())
    return;
  if (at->second.copy != nullptr)
    bytes_ -= at->second.copy->data.size();
  node = entries_.extract(at);
}

bool NearCache::live() {
  port::MutexLock lock(mutex_);
  return live_;
}

uint64_t NearCache::flushes() {
  port::MutexLock lock(mutex_);
  return flushes_;
}

// `dropped` is a fresh_table(): it takes the entries, which its owner frees after the lock.
void NearCache::flush(Table* dropped) {
  dropped->swap(entries_);
  bytes_ = 0;
  ++flushes_;
}

void NearCache::run() {
  const std::string prefix = address_.prefix;
  const auto bound = std::chrono::milliseconds(static_cast<int64_t>(address_.read_timeout * 1000));
  while (!stopping_.load(std::memory_order_acquire)) {
    RedisConnection connection(address_);
    bool subscribed = false;
    if (Reply id = connection.command({"CLIENT", "ID"});
        id != nullptr && id->type == REDIS_REPLY_INTEGER) {
      const std::string self = std::to_string(id->integer);
      Reply tracking = connection.command(
          {"CLIENT", "TRACKING", "on", "REDIRECT", self, "BCAST", "PREFIX", prefix});
      if (tracking != nullptr && tracking->type == REDIS_REPLY_STATUS) {
        Reply subscribe = connection.command({"SUBSCRIBE", "__redis__:invalidate"});
        subscribed = subscribe != nullptr && subscribe->type == REDIS_REPLY_ARRAY;
      }
    }
    if (subscribed) {
      {
        port::MutexLock lock(mutex_);
        live_ = true;
      }
      redisContext* context = connection.context();
      auto last_heard = Clock::now();
      bool ping_out = false;
      while (!stopping_.load(std::memory_order_acquire)) {
        void* raw = nullptr;
        if (redisReaderGetReply(context->reader, &raw) != REDIS_OK)
          break;
        if (raw == nullptr) {
          pollfd wait{context->fd, POLLIN, 0};
          const int ready = poll(&wait, 1, kPollMs);
          if (ready < 0 && errno != EINTR)
            break;
          if (ready > 0) {
            if (redisBufferRead(context) != REDIS_OK)
              break;
            continue;
          }
          const auto now = Clock::now();
          if (ping_out && now - last_heard > kPingEvery + bound)
            break;  // the ping went unanswered: the channel may have missed something
          if (!ping_out && now - last_heard >= kPingEvery) {
            int done = 0;
            if (redisAppendCommand(context, "PING") != REDIS_OK)
              break;
            while (done == 0) {
              if (redisBufferWrite(context, &done) != REDIS_OK)
                break;
            }
            if (done == 0)
              break;
            ping_out = true;
          }
          continue;
        }
        Reply reply(static_cast<redisReply*>(raw));
        last_heard = Clock::now();
        ping_out = false;
        if (reply->type != REDIS_REPLY_ARRAY || reply->elements < 2)
          continue;
        const std::string_view kind = text_of(reply->element[0]);
        if (kind != "message" || reply->elements < 3)
          continue;  // "pong", a subscribe confirmation
        const redisReply* keys = reply->element[2];
        if (keys->type == REDIS_REPLY_ARRAY) {
          for (size_t i = 0; i < keys->elements; ++i)
            invalidate(std::string(text_of(keys->element[i])));
        } else {
          Table dropped = fresh_table();  // FLUSHDB, FLUSHALL: every key at once
          port::MutexLock lock(mutex_);
          flush(&dropped);
        }
      }
    }
    {
      Table dropped = fresh_table();
      port::MutexLock lock(mutex_);
      live_ = false;
      flush(&dropped);
    }
    // Connect again after a pause, seeing a stop meanwhile.
    const auto retry = Clock::now() + std::chrono::milliseconds(200);
    while (!stopping_.load(std::memory_order_acquire) && Clock::now() < retry)
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
}

}  // namespace tallowcask::redis
