#include "redis/lease_renewer.h"

#include <algorithm>
#include <chrono>

namespace tallowcask::redis {
namespace {

// KEYS[1] the lock; ARGV token, lease ms. 1 extended, 0 no longer this holder's.
const char kRenew[] =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then "
    "redis.call('PEXPIRE', KEYS[1], ARGV[2]) return 1 end "
    "return 0";

}  // namespace

LeaseRenewer::LeaseRenewer(const RedisAddress& address) : connection_(address) {}

LeaseRenewer::~LeaseRenewer() {
  {
    port::MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool LeaseRenewer::hold(const std::string& lock_key, const std::string& token, int64_t lease_ms) {
  if (!thread_.started() && !thread_.start([this] { run(); }))
    return false;
  {
    port::MutexLock lock(mutex_);
    lock_key_ = lock_key;
    token_ = token;
    lease_ms_ = lease_ms;
    held_ = true;
    ++generation_;
  }
  wake_.notify_all();
  return true;
}

void LeaseRenewer::drop() {
  {
    port::MutexLock lock(mutex_);
    if (!held_)
      return;
    held_ = false;
    ++generation_;
  }
  wake_.notify_all();
}

uint64_t LeaseRenewer::renewals() {
  port::MutexLock lock(mutex_);
  return renewals_;
}

bool LeaseRenewer::renewing() {
  port::MutexLock lock(mutex_);
  return held_;
}

void LeaseRenewer::run() {
  std::string key;
  std::string token;
  std::string lease;
  while (true) {
    uint64_t generation = 0;
    {
      port::MutexLock lock(mutex_);
      while (!stopping_ && !held_)
        wake_.wait(mutex_);
      if (stopping_)
        return;
      // Sleep a third of the lease, unless the hold changes meanwhile.
      generation = generation_;
      const auto due = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(std::max<int64_t>(lease_ms_ / 3, 1));
      while (!stopping_ && generation_ == generation && std::chrono::steady_clock::now() < due)
        wake_.wait_until(mutex_, due);
      if (stopping_)
        return;
      if (generation_ != generation)
        continue;
      key = lock_key_;
      token = token_;
      lease = std::to_string(lease_ms_);
    }
    Reply reply = connection_.command({"EVAL", kRenew, "1", key, token, lease});
    port::MutexLock lock(mutex_);
    if (generation_ != generation)
      continue;
    if (reply != nullptr && reply->type == REDIS_REPLY_INTEGER && reply->integer == 1) {
      ++renewals_;
    } else if (reply != nullptr) {
      held_ = false;  // taken over, or gone: nothing left to renew
    }
    // No answer: tried again a third of the lease later, while the lease still runs.
  }
}

}  // namespace tallowcask::redis
