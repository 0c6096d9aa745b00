// export-redis: the dump's live sessions as Redis commands for `redis-cli --pipe`, in the form
// the redis extension's session handler reads: SET <prefix><id> <data> EX <seconds left>. With
// --redis URL the commands go straight to that server instead, through redis/ (the library
// import-redis and the extension's tallowcask.redis use), a thousand per round trip.
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>

#include "dumptool/commands.h"
#include "dumptool/message.h"
#include "dumptool/session_source.h"
#include "port/clock.h"
#ifdef TALLOWCASK_HAVE_REDIS
#include <vector>

#include "redis/redis_connection.h"
#endif

namespace tallowcask::dumptool {
namespace {

constexpr int64_t kLongestTtl = int64_t{100} * 365 * 86400;

// RESP: an array of bulk strings, "*N\r\n" then "$len\r\nbytes\r\n" for each.
void append_bulk(std::string_view bytes, std::string* out) {
  *out += '$';
  *out += std::to_string(bytes.size());
  *out += "\r\n";
  *out += bytes;
  *out += "\r\n";
}

#ifdef TALLOWCASK_HAVE_REDIS
// SET commands sent to a server in batches; each must be answered OK.
class RedisBatch {
 public:
  explicit RedisBatch(redis::RedisAddress address) : connection_(std::move(address)) {}

  bool add(std::string key, std::string data, int64_t seconds) {
    keys_.push_back(std::move(key));
    data_.push_back(std::move(data));
    seconds_.push_back(std::to_string(seconds));
    return keys_.size() < 1000 || flush();
  }

  bool flush() {
    std::vector<std::vector<std::string_view>> commands;
    for (size_t i = 0; i < keys_.size(); ++i)
      commands.push_back({"SET", keys_[i], data_[i], "EX", seconds_[i]});
    std::vector<redis::Reply> replies;
    const bool sent = commands.empty() || connection_.pipeline(commands, &replies);
    keys_.clear();
    data_.clear();
    seconds_.clear();
    if (!sent) {
      say("%s", connection_.error().c_str());
      return false;
    }
    for (const redis::Reply& reply : replies) {
      if (reply->type != REDIS_REPLY_STATUS) {
        say("Redis at %s refused a SET: %.*s", connection_.server_name().c_str(),
            static_cast<int>(reply->len), reply->str);
        return false;
      }
    }
    return true;
  }

 private:
  redis::RedisConnection connection_;
  std::vector<std::string> keys_;
  std::vector<std::string> data_;
  std::vector<std::string> seconds_;
};
#endif

}  // namespace

int run_export_redis(const char* file, const Options& options) {
  const int64_t lifetime = options.lifetime >= 0 ? options.lifetime : 1440;
  const int64_t now = options.now >= 0 ? options.now : port::now_seconds();
  std::string prefix = options.prefix;
#ifdef TALLOWCASK_HAVE_REDIS
  std::unique_ptr<RedisBatch> batch;
  if (!options.redis_url.empty()) {
    redis::RedisAddress address;
    std::string error;
    if (!redis::parse_redis_address(options.redis_url, &address, &error)) {
      say("--redis %s: %s", options.redis_url.c_str(), error.c_str());
      return kExitUsage;
    }
    if (!options.prefix_given)
      prefix = address.prefix;
    batch = std::make_unique<RedisBatch>(std::move(address));
  }
#else
  if (!options.redis_url.empty()) {
    say("--redis needs a tallowcask-dump built with hiredis (libhiredis-dev)");
    return kExitUsage;
  }
#endif
  SessionSource source;
  if (const int rc = source.open(file, true, options.dump_only))
    return rc;
  Session session;
  std::string command;
  std::string key;
  uint64_t written = 0;
  uint64_t expired = 0;
  while (source.next(&session)) {
    // The same rule as gc: a session whose last write lies more than the lifetime back is gone.
    // Stamps are whatever the file holds: the sum is taken wide, and a TTL past a century (which
    // Redis would refuse) is cut to one.
    const __int128 exact = static_cast<__int128>(session.stamp) + lifetime - now;
    if (exact <= 0) {
      ++expired;
      continue;
    }
    const int64_t left = exact > kLongestTtl ? kLongestTtl : static_cast<int64_t>(exact);
    key.assign(prefix);
    key += session.id;
#ifdef TALLOWCASK_HAVE_REDIS
    if (batch != nullptr) {
      if (!batch->add(key, std::string(session.data), left))
        return kExitOutput;
      ++written;
      continue;
    }
#endif
    command.assign("*5\r\n");
    append_bulk("SET", &command);
    append_bulk(key, &command);
    append_bulk(session.data, &command);
    append_bulk("EX", &command);
    append_bulk(std::to_string(left), &command);
    if (std::fwrite(command.data(), 1, command.size(), stdout) != command.size())
      return output_failed();
    ++written;
  }
#ifdef TALLOWCASK_HAVE_REDIS
  if (batch != nullptr && !batch->flush())
    return kExitOutput;
#endif
  if (std::fflush(stdout) != 0)
    return output_failed();
  const int rc = source.finish();
  say("%" PRIu64 " SET commands (lifetime %lld s, prefix \"%s\"); %" PRIu64
      " expired sessions left out",
      written, static_cast<long long>(lifetime), prefix.c_str(), expired);
  return rc;
}

}  // namespace tallowcask::dumptool
