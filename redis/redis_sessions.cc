#include "redis/redis_sessions.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <thread>

#include "port/random.h"
#include "redis/concat.h"

namespace tallowcask::redis {
namespace {

using Retry = RedisConnection::Retry;

// KEYS[1] the session, KEYS[2] its lock. Each script is one round trip and runs atomically in
// Redis, so no other client sees a state between its steps.
const char* const kScripts[] = {
    // acquire-and-read: ARGV token, lease ms, and with a near cache the length and digest of
    // the bytes known of the session (length -1: none known). {1, data} / {1} (no session) when
    // taken, {0} busy; with a near cache {1, data, digest}, or {2} when the known bytes are the
    // session's: then none are sent. Already holding this token counts as taken, so a try resent
    // after a lost reply is safe.
    "if redis.call('SET', KEYS[2], ARGV[1], 'NX', 'PX', ARGV[2]) or "
    "redis.call('GET', KEYS[2]) == ARGV[1] then "
    "local data = redis.call('GET', KEYS[1]) "
    "if not data then return {1} end "
    "if not ARGV[3] then return {1, data} end "
    "local digest = redis.sha1hex(data) "
    "if #data == tonumber(ARGV[3]) and digest == ARGV[4] then return {2} end "
    "return {1, data, digest} end "
    "return {0}",
    // write-and-release: ARGV token, ttl s, data, and "1" for the data's digest as the answer.
    // 1 (or the digest) written, 0 refused (the lock is not ours).
    "if redis.call('GET', KEYS[2]) == ARGV[1] then "
    "redis.call('SETEX', KEYS[1], ARGV[2], ARGV[3]) redis.call('DEL', KEYS[2]) "
    "if ARGV[4] then return redis.sha1hex(ARGV[3]) end return 1 end "
    "return 0",
    // touch-and-release: ARGV token, ttl s, data (stored only when the key expired meanwhile),
    // and "1" for the data's digest as the answer when the session holds that data (a writer
    // that takes no lock may have changed it).
    "if redis.call('GET', KEYS[2]) == ARGV[1] then "
    "if redis.call('EXPIRE', KEYS[1], ARGV[2]) == 0 then "
    "redis.call('SETEX', KEYS[1], ARGV[2], ARGV[3]) end "
    "redis.call('DEL', KEYS[2]) "
    "if ARGV[4] and redis.call('GET', KEYS[1]) == ARGV[3] then return redis.sha1hex(ARGV[3]) end "
    "return 1 end "
    "return 0",
    // destroy-and-release: ARGV token.
    "if redis.call('GET', KEYS[2]) == ARGV[1] then "
    "redis.call('DEL', KEYS[1]) redis.call('DEL', KEYS[2]) return 1 end "
    "return 0",
    // release: ARGV token.
    "if redis.call('GET', KEYS[2]) == ARGV[1] then redis.call('DEL', KEYS[2]) return 1 end "
    "return 0",
    // renew: ARGV token, lease ms.
    "if redis.call('GET', KEYS[2]) == ARGV[1] then "
    "redis.call('PEXPIRE', KEYS[2], ARGV[2]) return 1 end "
    "return 0",
    // read for the near cache, no lock taken: {data, digest}, or {} for no session.
    "local data = redis.call('GET', KEYS[1]) "
    "if data then return {data, redis.sha1hex(data)} end return {}",
};
static_assert(sizeof(kScripts) / sizeof(kScripts[0]) == 7);

std::string_view text_of(const redisReply* reply) {
  return reply->type == REDIS_REPLY_STRING ? std::string_view(reply->str, reply->len)
                                           : std::string_view();
}

std::string new_token() {
  char text[33];
  std::snprintf(text, sizeof(text), "%016" PRIx64 "%016" PRIx64, port::random_u64(),
                port::random_u64());
  return text;
}

bool reply_is(const Reply& reply, std::string_view prefix) {
  return reply != nullptr && reply->type == REDIS_REPLY_ERROR &&
         std::string_view(reply->str, reply->len).starts_with(prefix);
}

}  // namespace

RedisSessions::RedisSessions(RedisAddress address) : connection_(std::move(address)) {}

std::string RedisSessions::key_of(std::string_view id) const {
  std::string key = connection_.address().prefix;
  key += id;
  return key;
}

bool RedisSessions::holds_lock_of(std::string_view id) const {
  const std::string& prefix = connection_.address().prefix;
  return !held_key_.empty() && held_key_.size() == prefix.size() + id.size() &&
         std::string_view(held_key_).substr(prefix.size()) == id;
}

void RedisSessions::forget_lock() {
  held_key_.clear();
  held_lock_.clear();
  held_token_.clear();
  if (renewer_ != nullptr && renewer_pid_ == static_cast<long>(getpid()))
    renewer_->drop();
}

void RedisSessions::enable_cache(size_t max_bytes) {
  cache_bytes_ = max_bytes;
}

// The cache this process made (made at the first use; one a parent made before a fork is left
// as it is, its thread not being in the child).
NearCache* RedisSessions::own_cache() {
  if (cache_bytes_ == 0)
    return nullptr;
  if (cache_ != nullptr && cache_pid_ != static_cast<long>(getpid()))
    static_cast<void>(cache_.release());
  if (cache_ == nullptr) {
    cache_ = std::make_unique<NearCache>(connection_.address(), cache_bytes_);
    cache_pid_ = static_cast<long>(getpid());
  }
  return cache_.get();
}

void RedisSessions::forget_cached(std::string_view id) {
  if (cache_ != nullptr && cache_pid_ == static_cast<long>(getpid()))
    cache_->forget(key_of(id));
}

void RedisSessions::start_renewing(int64_t lease_ms) {
  if (renewer_ != nullptr && renewer_pid_ != static_cast<long>(getpid())) {
    // Made before a fork: its thread and the state of its mutex are the parent's. Left as it is
    // (never destroyed here, where joining a thread that is not there would hang).
    static_cast<void>(renewer_.release());
  }
  if (renewer_ == nullptr) {
    renewer_ = std::make_unique<LeaseRenewer>(connection_.address());
    renewer_pid_ = static_cast<long>(getpid());
  }
  renewer_->hold(held_lock_, held_token_, lease_ms);
}

void RedisSessions::settle_lock(const Reply& reply) {
  if (reply == nullptr)
    orphan_lock();  // the lock may still be held: given back at the next read
  else
    forget_lock();
}

void RedisSessions::orphan_lock() {
  orphan_key_ = std::move(held_key_);
  orphan_lock_ = std::move(held_lock_);
  orphan_token_ = std::move(held_token_);
  forget_lock();
}

void RedisSessions::release_orphan() {
  if (orphan_key_.empty())
    return;
  const std::string key = std::move(orphan_key_);
  const std::string lock = std::move(orphan_lock_);
  const std::string token = std::move(orphan_token_);
  orphan_key_.clear();
  eval(kRelease, key, lock, {token});  // a failure leaves it to its lease
}

RedisResult RedisSessions::failed() {
  error_ = connection_.error();
  return RedisResult::kFailed;
}

Reply RedisSessions::eval(Script script, std::string_view key, std::string_view lock,
                          std::initializer_list<std::string_view> args) {
  // Only the acquisition may be sent twice: a write or release resent after its reply was lost
  // would be refused, its lock already given back.
  const Retry retry =
      script == kAcquire || script == kRead ? Retry::kOnStaleConnection : Retry::kNever;
  std::string& digest = digests_[script];
  if (digest.empty()) {
    Reply loaded =
        connection_.command({"SCRIPT", "LOAD", kScripts[script]}, Retry::kOnStaleConnection);
    if (loaded == nullptr)
      return nullptr;
    if (loaded->type == REDIS_REPLY_STRING)
      digest.assign(loaded->str, loaded->len);
  }
  std::vector<std::string_view> command;
  command.reserve(5 + args.size());
  command.push_back("EVALSHA");
  command.push_back(digest);
  command.push_back("2");
  command.push_back(key);
  command.push_back(lock);
  for (const std::string_view arg : args)
    command.push_back(arg);
  if (!digest.empty()) {
    Reply reply = connection_.command(command, retry);
    if (!reply_is(reply, "NOSCRIPT"))
      return reply;
  }
  // Not cached on this server (a restart, a failover, SCRIPT FLUSH): EVAL sends the script and
  // caches it again.
  command[0] = "EVAL";
  command[1] = kScripts[script];
  return connection_.command(command, retry);
}

RedisResult RedisSessions::integer_result(const Reply& reply) {
  if (reply == nullptr)
    return failed();
  if (reply->type == REDIS_REPLY_INTEGER)
    return reply->integer == 1 ? RedisResult::kDone : RedisResult::kRefused;
  error_ = concat({"Redis at ", connection_.server_name(), ": ",
                   reply->type == REDIS_REPLY_ERROR ? std::string_view(reply->str, reply->len)
                                                    : std::string_view("an unexpected reply")});
  return RedisResult::kFailed;
}

// With wait_replicas, a done write waits for that many replicas' acknowledgement (WAIT), so
// that a failover right after it does not lose it; fewer in time is kUnreplicated.
RedisResult RedisSessions::replicated(RedisResult written) {
  const RedisAddress& address = connection_.address();
  if (written != RedisResult::kDone || address.wait_replicas == 0)
    return written;
  const std::string replicas = std::to_string(address.wait_replicas);
  const std::string timeout = std::to_string(address.wait_timeout_ms);
  Reply reply = connection_.command({"WAIT", replicas, timeout});
  if (reply == nullptr)
    return failed();
  if (reply->type != REDIS_REPLY_INTEGER)
    return integer_result(reply);
  if (reply->integer >= address.wait_replicas)
    return RedisResult::kDone;
  error_ =
      concat({"Redis at ", connection_.server_name(), ": only ", std::to_string(reply->integer),
              " of ", replicas, " replicas acknowledged the write within ", timeout, " ms"});
  return RedisResult::kUnreplicated;
}

RedisResult RedisSessions::read(std::string_view id, const LockSettings& lock, std::string* data) {
  data->clear();
  if (!held_key_.empty() && !holds_lock_of(id))
    release();
  release_orphan();
  const std::string key = key_of(id);
  if (holds_lock_of(id))
    return get(key, data);
  NearCache* cache = own_cache();
  if (!lock.locking)
    return read_unlocked(key, cache, data);
  const std::string lock_key = concat({key, "_LOCK"});
  const std::string token = new_token();
  const std::string lease = std::to_string(std::max<int64_t>(lock.lease_ms, 1));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(lock.wait_ms);
  int64_t backoff_us = 500;
  while (true) {
    // With a near cache, Redis is given the length and digest of the bytes known of the session
    // and answers "unchanged" when they are its own; it compares them itself, atomically with
    // taking the lock, so a change the channel has not reported yet is never missed.
    NearCache::CopyPtr known = cache == nullptr ? nullptr : cache->known(key);
    const uint64_t ticket = cache == nullptr ? 0 : cache->begin_fetch(key);
    const std::string length = known == nullptr ? "-1" : std::to_string(known->data.size());
    Reply reply =
        cache == nullptr
            ? eval(kAcquire, key, lock_key, {token, lease})
            : eval(kAcquire, key, lock_key,
                   {token, lease, length, known == nullptr ? "" : std::string_view(known->digest)});
    if (reply == nullptr) {
      // The try may have reached Redis and taken the lock before the answer was lost.
      held_key_ = key;
      held_lock_ = lock_key;
      held_token_ = token;
      orphan_lock();
      return failed();
    }
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements == 0 ||
        reply->element[0]->type != REDIS_REPLY_INTEGER)
      return integer_result(reply);
    const long long taken = reply->element[0]->integer;
    if (taken == 2 && known == nullptr) {  // "unchanged" for no bytes sent: not Redis' own
      held_key_ = key;
      held_lock_ = lock_key;
      held_token_ = token;
      orphan_lock();
      return integer_result(reply);
    }
    if (taken == 1 || taken == 2) {
      if (taken == 2) {
        data->assign(known->data);
        ++unchanged_reads_;
        if (cache != nullptr)
          cache->finish_fetch(key, ticket, std::move(known));
      } else if (reply->elements > 1 && reply->element[1]->type == REDIS_REPLY_STRING) {
        data->assign(reply->element[1]->str, reply->element[1]->len);
        if (cache != nullptr && reply->elements > 2)
          cache->finish_fetch(key, ticket, *data, text_of(reply->element[2]));
      } else if (cache != nullptr) {
        cache->finish_fetch(key, ticket, "");  // no session: read as empty
      }
      held_key_ = key;
      held_lock_ = lock_key;
      held_token_ = token;
      if (lock.renew)
        start_renewing(std::max<int64_t>(lock.lease_ms, 1));
      return RedisResult::kDone;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      return RedisResult::kLockTimedOut;
    // Waiters sleep a random part of a growing step, so that they do not all try at once and a
    // released lock is taken again within a few milliseconds.
    const int64_t sleep_us =
        backoff_us / 2 + static_cast<int64_t>(port::random_u64() % (backoff_us / 2 + 1));
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
    std::this_thread::sleep_for(std::chrono::microseconds(std::min<int64_t>(sleep_us, left)));
    backoff_us = std::min<int64_t>(backoff_us * 2, 4000);
  }
}

// One plain read of the session.
RedisResult RedisSessions::get(const std::string& key, std::string* data) {
  Reply reply = connection_.command({"GET", key}, Retry::kOnStaleConnection);
  if (reply == nullptr)
    return failed();
  if (reply->type == REDIS_REPLY_STRING)
    data->assign(reply->str, reply->len);
  else if (reply->type != REDIS_REPLY_NIL)
    return integer_result(reply);
  return RedisResult::kDone;
}

// No lock: the near cache's current copy when there is one (no round trip), else one read.
RedisResult RedisSessions::read_unlocked(const std::string& key, NearCache* cache,
                                         std::string* data) {
  if (cache == nullptr)
    return get(key, data);
  cache->start_channel();
  if (cache->lookup(key, data))
    return RedisResult::kDone;
  // The digest comes with the bytes, so that a locked read after this one sends none.
  const uint64_t ticket = cache->begin_fetch(key);
  Reply reply = eval(kRead, key, concat({key, "_LOCK"}), {});
  if (reply == nullptr)
    return failed();
  if (reply->type != REDIS_REPLY_ARRAY)
    return integer_result(reply);
  if (reply->elements >= 2 && reply->element[0]->type == REDIS_REPLY_STRING) {
    data->assign(reply->element[0]->str, reply->element[0]->len);
    cache->finish_fetch(key, ticket, *data, text_of(reply->element[1]));
  } else {
    cache->finish_fetch(key, ticket, "");
  }
  return RedisResult::kDone;
}

RedisResult RedisSessions::write(std::string_view id, std::string_view data, int64_t ttl_seconds) {
  forget_cached(id);
  const std::string ttl = std::to_string(std::max<int64_t>(ttl_seconds, 1));
  if (!holds_lock_of(id)) {
    Reply reply = connection_.command({"SETEX", key_of(id), ttl, data});
    if (reply == nullptr)
      return failed();
    return replicated(reply->type == REDIS_REPLY_STATUS ? RedisResult::kDone
                                                        : integer_result(reply));
  }
  const std::string key = held_key_;
  Reply reply = caching() ? eval(kWrite, held_key_, held_lock_, {held_token_, ttl, data, "1"})
                          : eval(kWrite, held_key_, held_lock_, {held_token_, ttl, data});
  settle_lock(reply);
  return replicated(remembered(key, data, reply));
}

RedisResult RedisSessions::touch(std::string_view id, std::string_view data, int64_t ttl_seconds) {
  forget_cached(id);
  const std::string ttl = std::to_string(std::max<int64_t>(ttl_seconds, 1));
  if (!holds_lock_of(id)) {
    Reply reply = connection_.command({"EXPIRE", key_of(id), ttl});
    if (reply == nullptr)
      return failed();
    if (reply->type == REDIS_REPLY_INTEGER && reply->integer == 0)
      return write(id, data, ttl_seconds);
    return reply->type == REDIS_REPLY_INTEGER ? RedisResult::kDone : integer_result(reply);
  }
  const std::string key = held_key_;
  Reply reply = caching() ? eval(kTouch, held_key_, held_lock_, {held_token_, ttl, data, "1"})
                          : eval(kTouch, held_key_, held_lock_, {held_token_, ttl, data});
  settle_lock(reply);
  return replicated(remembered(key, data, reply));
}

bool RedisSessions::caching() {
  return cache_ != nullptr && cache_pid_ == static_cast<long>(getpid());
}

// A locked write's answer: with a near cache, the digest of the bytes now stored, kept with them
// as this session's known bytes, so that the next locked read of it sends none.
RedisResult RedisSessions::remembered(const std::string& key, std::string_view data,
                                      const Reply& reply) {
  if (reply == nullptr || reply->type != REDIS_REPLY_STRING)
    return integer_result(reply);
  if (caching())
    cache_->remember(key, std::make_shared<const NearCache::Copy>(NearCache::Copy{
                              std::string(data), std::string(reply->str, reply->len)}));
  return RedisResult::kDone;
}

RedisResult RedisSessions::destroy(std::string_view id) {
  forget_cached(id);
  if (!holds_lock_of(id)) {
    Reply reply = connection_.command({"DEL", key_of(id)});
    if (reply == nullptr)
      return failed();
    return reply->type == REDIS_REPLY_INTEGER ? RedisResult::kDone : integer_result(reply);
  }
  Reply reply = eval(kDestroy, held_key_, held_lock_, {held_token_});
  settle_lock(reply);
  return replicated(integer_result(reply));
}

RedisResult RedisSessions::release() {
  if (held_key_.empty())
    return RedisResult::kDone;
  Reply reply = eval(kRelease, held_key_, held_lock_, {held_token_});
  settle_lock(reply);
  return integer_result(reply);
}

RedisResult RedisSessions::renew(int64_t lease_ms) {
  if (held_key_.empty())
    return RedisResult::kRefused;
  const std::string lease = std::to_string(std::max<int64_t>(lease_ms, 1));
  Reply reply = eval(kRenew, held_key_, held_lock_, {held_token_, lease});
  const RedisResult result = integer_result(reply);
  if (result == RedisResult::kRefused)
    forget_lock();
  return result;
}

RedisResult RedisSessions::exists(std::string_view id, bool* found) {
  *found = false;
  Reply reply = connection_.command({"EXISTS", key_of(id)}, Retry::kOnStaleConnection);
  if (reply == nullptr)
    return failed();
  if (reply->type != REDIS_REPLY_INTEGER)
    return integer_result(reply);
  *found = reply->integer > 0;
  return RedisResult::kDone;
}

}  // namespace tallowcask::redis
