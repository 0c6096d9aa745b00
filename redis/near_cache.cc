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
    : address_(address), max_bytes_(max_bytes), entries_(fresh_table()) {
  thread_.start([this] { run(); });
}

NearCache::~NearCache() {
  stopping_.store(true, std::memory_order_release);
  thread_.join();
}

bool NearCache::lookup(const std::string& key, std::string* data) {
  std::shared_ptr<const std::string> copy;
  {
    port::MutexLock lock(mutex_);
    if (!live_)
      return false;
    const auto at = entries_.find(key);
    if (at == entries_.end() || at->second.data == nullptr)
      return false;
    copy = at->second.data;
  }
  data->assign(*copy);
  return true;
}

uint64_t NearCache::begin_fetch(const std::string& key) {
  Table node_holder;
  node_holder.emplace(key, Entry());
  Table::node_type node = node_holder.extract(node_holder.begin());
  std::shared_ptr<const std::string> old;  // released after the lock
  port::MutexLock lock(mutex_);
  if (!live_)
    return 0;
  const uint64_t ticket = ++next_ticket_;
  auto at = entries_.find(key);
  if (at == entries_.end())
    at = entries_.insert(std::move(node)).position;
  if (at->second.data != nullptr)
    bytes_ -= at->second.data->size();
  old = std::move(at->second.data);
  at->second.data = nullptr;
  at->second.ticket = ticket;
  return ticket;
}

void NearCache::finish_fetch(const std::string& key, uint64_t ticket, std::string_view data) {
  if (ticket == 0)
    return;
  auto copy = std::make_shared<const std::string>(data);
  Table dropped = fresh_table();
  {
    port::MutexLock lock(mutex_);
    const auto at = entries_.find(key);
    if (at == entries_.end() || at->second.ticket != ticket)
      return;  // changed (or flushed) while Redis answered: not kept
    if (bytes_ + data.size() > max_bytes_) {
      flush(&dropped);
      return;
    }
    at->second.data = std::move(copy);
    at->second.ticket = 0;
    bytes_ += data.size();
  }
}

void NearCache::invalidate(const std::string& key) {
  Table::node_type node;  // freed after the lock
  port::MutexLock lock(mutex_);
  const auto at = entries_.find(key);
  if (at == entries_.end())
    return;
  if (at->second.data != nullptr)
    bytes_ -= at->second.data->size();
  node = entries_.extract(at);
}

void NearCache::forget(const std::string& key) {
  invalidate(key);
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
