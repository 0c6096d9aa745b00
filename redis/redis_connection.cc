/*
 * Keeps one hiredis connection to the Redis server that holds the sessions, opening it on demand
 * and replacing it after a failure. command() and pipeline() first make sure there is a connection
 * that belongs to this process, and connect() finds the server (through the sentinels when a
 * master name is set), logs in, selects the database and checks the role. Errors that make the
 * connection or the server unusable go through fail(), which closes the connection and records the
 * message, so the next call starts afresh. Other error replies are handed to the caller as
 * ordinary replies.
 */
#include "redis/redis_connection.h"

#include "redis/concat.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tallowcask::redis {
namespace {

// Splits seconds into whole seconds and microseconds: 1.5 becomes 1 and 500000.
timeval to_timeval(double seconds) {
  timeval tv;
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
  // A socket timeout of zero means no timeout at all, so a value that rounds down to nothing, such
  // as 0.0000005, becomes one millisecond instead.
  if (tv.tv_sec == 0 && tv.tv_usec == 0)
    tv.tv_usec = 1000;
  return tv;
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g s", seconds);
  return text;
}

// What hiredis' context says went wrong, in words an operator acts on.
std::string context_cause(const redisContext* context, const RedisAddress& address,
                          bool connecting) {
  if (context == nullptr)
    return "out of memory";
  // A socket timeout shows as EAGAIN: the server took the connection but did not answer (hung,
  // stopped, overloaded).
  const bool timed_out = context->err == REDIS_ERR_IO &&
                         (std::strstr(context->errstr, "temporarily unavailable") != nullptr ||
                          std::strstr(context->errstr, "timed out") != nullptr);
  // The same socket error means different bounds: `connecting` selects which of the two timeouts
  // the message names.
  if (timed_out)
    return connecting ? concat({"could not connect within timeout (",
                                seconds_text(address.connect_timeout), ")"})
                      : concat({"no answer within read_timeout (",
                                seconds_text(address.read_timeout), ")"});
  if (context->err == REDIS_ERR_EOF)
    return "the server closed the connection";
  return context->errstr[0] != '\0' ? context->errstr : "connection failed";
}

// May return null or a context with err set; the caller checks for both and frees whatever it got.
// The read timeout is set once the connect has succeeded.
redisContext* open_endpoint(const RedisEndpoint& endpoint, const RedisAddress& address) {
  const timeval connect_tv = to_timeval(address.connect_timeout);
  redisContext* context =
      endpoint.path.empty()
          ? redisConnectWithTimeout(endpoint.host.c_str(), endpoint.port, connect_tv)
          : redisConnectUnixWithTimeout(endpoint.path.c_str(), connect_tv);
  if (context != nullptr && context->err == 0)
    redisSetTimeout(context, to_timeval(address.read_timeout));
  return context;
}

// Passes lengths along with the pointers, so arguments may hold zero bytes and need no terminator.
// A null Reply means the connection itself failed, with the cause in context->err; an error sent
// by Redis is a Reply of type REDIS_REPLY_ERROR.
Reply run(redisContext* context, const std::vector<std::string_view>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (const std::string_view arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  return Reply(static_cast<redisReply*>(
      redisCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lengths.data())));
}

// A connection the server closed or reset (not one that timed out).
bool closed_by_server(const redisContext* context) {
  if (context->err == REDIS_ERR_EOF)
    return true;
  return context->err == REDIS_ERR_IO && (std::strstr(context->errstr, "reset") != nullptr ||
                                          std::strstr(context->errstr, "Broken pipe") != nullptr);
}

bool is_error(const Reply& reply) {
  return reply != nullptr && reply->type == REDIS_REPLY_ERROR;
}

// Error replies after which this server cannot serve sessions: drop it and connect afresh (with
// Sentinel, to whichever server is now the master).
bool unserviceable(const redisReply* reply) {
  if (reply == nullptr || reply->type != REDIS_REPLY_ERROR)
    return false;
  // Redis starts an error with its code word, so comparing the start is enough. READONLY, for
  // example, is what a former master answers to a write once it has become a replica.
  const std::string_view text(reply->str, reply->len);
  return text.starts_with("READONLY") || text.starts_with("LOADING") ||
         text.starts_with("MASTERDOWN") || text.starts_with("NOAUTH") ||
         text.starts_with("WRONGPASS");
}

}  // namespace

// Opens nothing; the first command() or pipeline() connects.
RedisConnection::RedisConnection(RedisAddress address) : address_(std::move(address)) {
  if (!address_.endpoints.empty())
    current_ = address_.endpoints.front();
}

RedisConnection::~RedisConnection() {
  drop();
}

// Can be called repeatedly. The null context_ is what tells command() and pipeline() to connect
// again, and current_ is kept so that messages can still name the server.
void RedisConnection::drop() {
  if (context_ != nullptr)
    redisFree(context_);
  context_ = nullptr;
}

std::string RedisConnection::server_name() const {
  if (address_.master_name.empty())
    return current_.name();
  // The host is empty after resolve_master() has failed, hence "not found".
  return concat({"master \"", address_.master_name, "\" (",
                 current_.host.empty() ? std::string("not found") : current_.name(), ")"});
}

// Frees the context, so `what` must not point into it. Returns false so that callers can return
// its result directly.
bool RedisConnection::fail(const std::string& what) {
  drop();
  error_ = concat({"Redis at ", server_name(), ": ", what});
  return false;
}

bool RedisConnection::fail_context(const char* doing) {
  // The cause is copied out before fail() frees the context it is read from.
  const std::string cause = context_cause(context_, address_, false);
  return fail(concat({cause, " (to ", doing, ")"}));
}

// Asks the sentinels in the order given and takes the first usable answer. Each is reached over a
// short-lived context of its own, freed on both paths, and context_ is not touched.
bool RedisConnection::resolve_master(RedisEndpoint* master) {
  std::string causes;
  for (const RedisEndpoint& sentinel : address_.endpoints) {
    redisContext* context = open_endpoint(sentinel, address_);
    std::string cause;
    if (context == nullptr || context->err != 0) {
      cause = context_cause(context, address_, true);
    } else {
      bool ok = true;
      if (!address_.sentinel_password.empty()) {
        Reply auth = run(context, {"AUTH", address_.sentinel_password});
        ok = auth != nullptr && !is_error(auth);
        if (!ok)
          cause = auth == nullptr ? context_cause(context, address_, false)
                                  : std::string(auth->str, auth->len);
      }
      if (ok) {
        Reply reply = run(context, {"SENTINEL", "get-master-addr-by-name", address_.master_name});
        // An answer is two strings, host and port. For a name the sentinel does not know Redis
        // sends a nil reply, which fails this test and ends in the "knows no master" cause.
        if (reply != nullptr && reply->type == REDIS_REPLY_ARRAY && reply->elements == 2 &&
            reply->element[0]->type == REDIS_REPLY_STRING &&
            reply->element[1]->type == REDIS_REPLY_STRING) {
          master->host.assign(reply->element[0]->str, reply->element[0]->len);
          master->port = std::atoi(reply->element[1]->str);
          // open_endpoint() prefers a path over a host, so one left from the endpoint *master
          // started as would win over the address just found.
          master->path.clear();
          redisFree(context);
          return true;
        }
        if (reply == nullptr)
          cause = context_cause(context, address_, false);
        else if (is_error(reply))
          cause = std::string(reply->str, reply->len);
        else
          cause = concat({"it knows no master named \"", address_.master_name, "\""});
      }
    }
    if (context != nullptr)
      redisFree(context);
    // Causes add up over the sentinels, so the final message says what went wrong with each of
    // them.
    causes += concat({causes.empty() ? "sentinel " : "; sentinel ", sentinel.name(), ": ", cause});
  }
  current_ = RedisEndpoint();
  error_ =
      concat({"Redis master \"", address_.master_name, "\": no sentinel named it (", causes, ")"});
  return false;
}

bool RedisConnection::connect() {
  drop();
  if (address_.endpoints.empty()) {
    error_ = "Redis: no server given";
    return false;
  }
  RedisEndpoint target = address_.endpoints.front();
  if (!address_.master_name.empty() && !resolve_master(&target))
    return false;
  // Set before the attempt, so that a failure message names the server that was tried.
  current_ = target;
  context_ = open_endpoint(target, address_);
  if (context_ == nullptr || context_->err != 0) {
    const std::string cause = context_cause(context_, address_, true);
    return fail(concat({"cannot connect: ", cause}));
  }
  // Compared with getpid() before later commands, to notice a connection inherited over fork().
  owner_pid_ = static_cast<long>(getpid());
  ++connects_;
  // AUTH goes first because a server that requires a password refuses SELECT and ROLE until then.
  // A user name is sent only when there is one.
  if (!address_.password.empty()) {
    Reply reply = address_.user.empty() ? run(context_, {"AUTH", address_.password})
                                        : run(context_, {"AUTH", address_.user, address_.password});
    if (reply == nullptr)
      return fail_context("AUTH");
    if (is_error(reply))
      return fail(concat({"AUTH refused: ", std::string_view(reply->str, reply->len),
                          "; check auth= in tallowcask.redis"}));
  }
  // A new connection starts in database 0, so SELECT is needed for other numbers, and again after
  // each reconnect.
  if (address_.database != 0) {
    const std::string database = std::to_string(address_.database);
    Reply reply = run(context_, {"SELECT", database});
    if (reply == nullptr)
      return fail_context("SELECT");
    if (is_error(reply))
      return fail(
          concat({"SELECT ", database, " refused: ", std::string_view(reply->str, reply->len)}));
  }
  if (!address_.master_name.empty()) {
    // Between a failover and the sentinels' next look, the old master may still be named: a
    // server that is not a master is not used.
    Reply reply = run(context_, {"ROLE"});
    if (reply == nullptr)
      return fail_context("ROLE");
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements == 0 ||
        reply->element[0]->type != REDIS_REPLY_STRING ||
        std::string_view(reply->element[0]->str, reply->element[0]->len) != "master")
      return fail(
          "the sentinels name it, but it is not a master (a failover in progress); "
          "try again shortly");
  }
  return true;
}

Reply RedisConnection::command(const std::vector<std::string_view>& args, Retry retry) {
  if (context_ != nullptr && owner_pid_ != static_cast<long>(getpid()))
    drop();  // inherited over fork(): the parent's socket is not this process's to use
  // True only for a connection left from an earlier call. A failure on one just opened is not
  // retried, since it cannot be explained by the server having gone away in the meantime.
  const bool reused = context_ != nullptr;
  if (context_ == nullptr && !connect())
    return nullptr;
  // A closed connection does not tell whether the command ran before it broke, so the second
  // attempt below may run it twice. The caller permits that through `retry`.
  Reply reply = run(context_, args);
  if (reply == nullptr && reused && retry == Retry::kOnStaleConnection &&
      closed_by_server(context_)) {
    // The server went away since the last request (restarted, failed over, closed an idle
    // connection): one try on a new connection, which also finds a new master.
    if (!connect())
      return nullptr;
    reply = run(context_, args);
  }
  if (reply == nullptr) {
    // Only the command's name goes into the message, not its arguments. This also means args must
    // not be empty.
    fail_context(std::string(args.front()).c_str());
    return nullptr;
  }
  if (unserviceable(reply.get())) {
    fail(std::string(reply->str, reply->len));
    return nullptr;
  }
  return reply;
}

bool RedisConnection::pipeline(const std::vector<std::vector<std::string_view>>& commands,
                               std::vector<Reply>* replies) {
  replies->clear();
  if (context_ != nullptr && owner_pid_ != static_cast<long>(getpid()))
    drop();
  if (context_ == nullptr && !connect())
    return false;
  // Shared by the commands in turn: hiredis formats each one into its output buffer when it is
  // appended, so the arrays can be cleared for the next.
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (const auto& args : commands) {
    argv.clear();
    lengths.clear();
    for (const std::string_view arg : args) {
      argv.push_back(arg.data());
      lengths.push_back(arg.size());
    }
    if (redisAppendCommandArgv(context_, static_cast<int>(argv.size()), argv.data(),
                               lengths.data()) != REDIS_OK)
      return fail_context("a pipeline");
  }
  // The first redisGetReply() sends the buffered commands, and the answers come back in the order
  // of the commands. Nothing is retried here, as part of the batch may already have run.
  for (size_t i = 0; i < commands.size(); ++i) {
    void* reply = nullptr;
    if (redisGetReply(context_, &reply) != REDIS_OK)
      return fail_context("a pipeline");
    replies->emplace_back(static_cast<redisReply*>(reply));
    // Stopping early leaves answers unread on the connection, which a later command would take for
    // its own; fail() closes it, so that cannot happen. *replies keeps what had arrived, this
    // error included. Other error replies stay in the list for the caller to inspect.
    if (unserviceable(replies->back().get()))
      return fail(std::string(replies->back()->str, replies->back()->len));
  }
  return true;
}

}  // namespace tallowcask::redis
