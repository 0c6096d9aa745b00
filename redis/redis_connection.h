// One blocking connection to the Redis server that holds the sessions (hiredis' blocking API),
// made when first needed: connected within the connect timeout, each answer awaited at most the
// read timeout, authenticated and on the configured database. With Sentinel, the sentinels are
// asked for the master's address at every connect, and the server is checked to be a master,
// so a failover is followed without a change of configuration.
//
// A failure (no connection, no answer in time, a broken reply, a server that is no longer the
// master) drops the connection: the next command connects afresh (and asks the sentinels again).
// A process that forked drops the connection it inherited instead of sharing its socket.
//
// Thread rules: one thread at a time. The PHP extension keeps one per request thread.
#pragma once

#include <hiredis/hiredis.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "redis/redis_address.h"

namespace tallowcask::redis {

struct ReplyFree {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

class RedisConnection {
 public:
  explicit RedisConnection(RedisAddress address);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // kOnStaleConnection: a command that may run twice without harm (a read, an acquisition that
  // knows its own token) is sent once more on a new connection when the server had closed the
  // one kept from an earlier request.
  enum class Retry { kNever, kOnStaleConnection };

  // Sends one command (its arguments as binary-safe strings) and returns the reply, connecting
  // first if there is no connection. Null on a failure, with error() saying what happened; an
  // error reply is returned as it is, except those that say the server cannot serve (READONLY,
  // LOADING, MASTERDOWN, NOAUTH), which are failures that drop the connection.
  Reply command(const std::vector<std::string_view>& args, Retry retry = Retry::kNever);

  // Sends several commands at once and reads their replies in order (one round trip).
  // False on a failure, as command().
  bool pipeline(const std::vector<std::vector<std::string_view>>& commands,
                std::vector<Reply>* replies);

  // Closes the connection; the next command makes a new one.
  void drop();

  bool connected() const { return context_ != nullptr; }

  // The hiredis context, for a caller that reads pushed messages itself (the near cache's
  // channel); null when not connected.
  redisContext* context() { return context_; }

  // The last failure: "Redis at 127.0.0.1:6379: no answer within read_timeout (2 s)".
  const std::string& error() const { return error_; }

  // The server in use or last tried: "127.0.0.1:6379", or the sentinels' master by name.
  std::string server_name() const;

  const RedisAddress& address() const { return address_; }

  // How many times a connection was made (tests see reconnects).
  uint64_t connects() const { return connects_; }

 private:
  bool connect();
  bool resolve_master(RedisEndpoint* master);
  bool fail(const std::string& what);
  bool fail_context(const char* doing);

  const RedisAddress address_;
  redisContext* context_ = nullptr;
  long owner_pid_ = 0;
  RedisEndpoint current_;  // the server connected to, or last tried
  std::string error_;
  uint64_t connects_ = 0;
};

}  // namespace tallowcask::redis
