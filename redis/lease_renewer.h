// Keeps a held lock alive while its request runs: a thread of its own, with a connection of its
// own, that extends the lock's lease (PEXPIRE, only while the lock still holds this holder's
// token) every third of the lease. A request that runs long keeps its session; a holder that
// dies, or loses Redis, stops renewing, and its lock ends with its lease.
//
// Thread rules: hold() and drop() are called by the owner's thread (one RedisSessions); the
// renewing thread shares only the guarded fields with it, and talks to Redis holding no lock.
// Destroying the renewer stops and joins its thread. A process that forked must not touch a
// renewer its parent made (its thread is not in the child): RedisSessions leaves it be.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "port/mutex.h"
#include "port/thread.h"
#include "redis/redis_connection.h"

namespace tallowcask::redis {

class LeaseRenewer {
 public:
  explicit LeaseRenewer(const RedisAddress& address);
  ~LeaseRenewer();
  LeaseRenewer(const LeaseRenewer&) = delete;
  LeaseRenewer& operator=(const LeaseRenewer&) = delete;

  // Renews `lock_key` while it holds `token`, every lease_ms / 3, until drop(). False when the
  // thread could not be started (then nothing renews it).
  bool hold(const std::string& lock_key, const std::string& token, int64_t lease_ms);

  // Stops renewing (the lock was released or lost).
  void drop();

  // How many renewals Redis accepted, and whether a lock is still renewed (tests).
  uint64_t renewals();
  bool renewing();

 private:
  using Clock = std::chrono::steady_clock;
  void run();

  RedisConnection connection_;  // the renewing thread's only
  port::Mutex mutex_;
  port::CondVar wake_;
  std::string lock_key_ GUARDED_BY(mutex_);
  std::string token_ GUARDED_BY(mutex_);
  int64_t lease_ms_ GUARDED_BY(mutex_) = 0;
  bool held_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  uint64_t generation_ GUARDED_BY(mutex_) = 0;  // changes with every hold() and drop()
  Clock::time_point due_ GUARDED_BY(mutex_);    // when the held lock is next renewed
  bool idle_ GUARDED_BY(mutex_) = false;        // the thread waits for a hold()
  Clock::time_point sleeping_until_ GUARDED_BY(mutex_) = Clock::time_point::max();
  uint64_t renewals_ GUARDED_BY(mutex_) = 0;
  port::Thread thread_;
};

}  // namespace tallowcask::redis
