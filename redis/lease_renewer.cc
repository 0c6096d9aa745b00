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

// Neither hold() nor drop() wakes the thread while it sleeps towards a renewal: it checks at
// that time what it is to renew, and when; so a request's lock costs no thread switch, only the
// first hold after an idle spell wakes it.
bool LeaseRenewer::hold(const std::string& lock_key, const std::string& token, int64_t lease_ms) {
  if (!thread_.started() && !thread_.start([this] { run(); }))
    return false;
  bool wake = false;
  {
    port::MutexLock lock(mutex_);
    lock_key_ = lock_key;
    token_ = token;
    lease_ms_ = lease_ms;
    held_ = true;
    ++generation_;
    due_ = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(lease_ms / 3, 1));
    // Idle, or asleep until later than this lock's first renewal (a longer lease before).
    wake = idle_ || due_ < sleeping_until_;
  }
  if (wake)
    wake_.notify_all();
  return true;
}

void LeaseRenewer::drop() {
  port::MutexLock lock(mutex_);
  if (!held_)
    return;
  held_ = false;
  ++generation_;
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
      idle_ = true;
      while (!stopping_ && !held_)
        wake_.wait(mutex_);
      idle_ = false;
      if (stopping_)
        return;
      // Sleep until the held lock's renewal is due: a later hold() moves that time on.
      while (!stopping_ && held_ && Clock::now() < due_) {
        sleeping_until_ = due_;
        wake_.wait_until(mutex_, due_);
      }
      sleeping_until_ = Clock::time_point::max();
      if (stopping_)
        return;
      if (!held_)
        continue;
      generation = generation_;
      key = lock_key_;
      token = token_;
      lease = std::to_string(lease_ms_);
    }
    Reply reply = connection_.command({"EVAL", kRenew, "1", key, token, lease});
    port::MutexLock lock(mutex_);
    if (generation_ != generation)
      continue;
    // Renewed or not, the next try is a third of the lease later, while the lease still runs.
    due_ = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(lease_ms_ / 3, 1));
    if (reply != nullptr && reply->type == REDIS_REPLY_INTEGER && reply->integer == 1) {
      ++renewals_;
    } else if (reply != nullptr) {
      held_ = false;  // taken over, or gone: nothing left to renew
    }
  }
}

}  // namespace tallowcask::redis
