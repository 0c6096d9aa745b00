// import-redis: the sessions Redis holds under a prefix (the redis extension's, or tallowcask's
// with tallowcask.redis), with what is left of their TTLs, written into a new dump through the
// module's own writer. Reads with SCAN, so that a live server is never blocked, and GET and PTTL
// for a batch of keys in one round trip.
#include <cinttypes>
#include <string>
#include <vector>

#include "dump/session_dump.h"
#include "dumptool/commands.h"
#include "dumptool/message.h"
#include "dumptool/session_source.h"
#include "port/clock.h"
#include "port/file.h"
#include "redis/redis_connection.h"
#include "service/session_id.h"
#include "store/session_store.h"

namespace tallowcask::dumptool {
namespace {

// SCAN's MATCH is a glob: the prefix's own glob characters are taken literally.
std::string match_pattern(const std::string& prefix) {
  std::string pattern;
  for (const char c : prefix) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\')
      pattern += '\\';
    pattern += c;
  }
  return pattern + "*";
}

struct Counts {
  uint64_t imported = 0;
  uint64_t not_sessions = 0;  // other keys under the prefix: locks, ids PHP would not make
  uint64_t gone = 0;          // expired or removed between SCAN and GET
};

}  // namespace

int run_import_redis(const char* url, const Options& options) {
  if (options.output.empty() || options.lifetime < 0) {
    say("import-redis needs --lifetime SECONDS and -o FILE: see tallowcask-dump --help");
    return kExitUsage;
  }
  redis::RedisAddress address;
  std::string error;
  if (!redis::parse_redis_address(url, &address, &error)) {
    say("%s: %s", url, error.c_str());
    return kExitUsage;
  }
  if (options.prefix_given)
    address.prefix = options.prefix;
  if (port::path_kind(options.output.c_str()) != port::PathKind::kMissing && !options.force) {
    say("%s exists; add --force to replace it, or name another file with -o",
        options.output.c_str());
    return kExitOutput;
  }
  const int64_t now = options.now >= 0 ? options.now : port::now_seconds();
  const std::string prefix = address.prefix;
  const std::string pattern = match_pattern(prefix);
  redis::RedisConnection connection(std::move(address));
  SessionStore store;
  Counts counts;
  std::string cursor = "0";
  do {
    redis::Reply page = connection.command({"SCAN", cursor, "MATCH", pattern, "COUNT", "1000"});
    if (page == nullptr || page->type != REDIS_REPLY_ARRAY || page->elements != 2) {
      say("%s", page == nullptr ? connection.error().c_str()
                                : "SCAN gave an unexpected reply: is this a Redis server?");
      return kExitUnreadable;
    }
    cursor.assign(page->element[0]->str, page->element[0]->len);
    const redisReply* keys = page->element[1];
    std::vector<std::string> ids;
    std::vector<std::vector<std::string_view>> commands;
    for (size_t i = 0; i < keys->elements; ++i) {
      const std::string_view key(keys->element[i]->str, keys->element[i]->len);
      const std::string id(key.substr(prefix.size()));
      if (!valid_id(IdRules::kPhp, id.c_str(), id.size())) {
        ++counts.not_sessions;
        continue;
      }
      ids.push_back(id);
      commands.push_back({"GET", key});
      commands.push_back({"PTTL", key});
    }
    std::vector<redis::Reply> replies;
    if (!commands.empty() && !connection.pipeline(commands, &replies)) {
      say("%s", connection.error().c_str());
      return kExitUnreadable;
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      const redisReply* data = replies[2 * i].get();
      const redisReply* ttl = replies[2 * i + 1].get();
      if (data->type != REDIS_REPLY_STRING || ttl->type != REDIS_REPLY_INTEGER ||
          ttl->integer == -2) {
        ++(data->type == REDIS_REPLY_NIL ? counts.gone : counts.not_sessions);
        continue;
      }
      // The stamp that leaves the session as long as its TTL does under the lifetime; one with
      // no TTL, or more left than a whole lifetime, is stamped now.
      const int64_t left = ttl->integer < 0 ? options.lifetime : (ttl->integer + 999) / 1000;
      const int64_t stamp = now - options.lifetime + std::min(left, options.lifetime);
      if (data->len > INT32_MAX || store.contains(ids[i].c_str())) {
        ++counts.not_sessions;
        continue;
      }
      if (store.put(ids[i].c_str(), data->str, static_cast<int32_t>(data->len), stamp) != 0) {
        say("out of memory after %" PRIu64 " sessions: free memory", counts.imported);
        return kExitOutput;
      }
      report_progress("Redis", ++counts.imported);
    }
  } while (cursor != "0");
  if (save_dump(&store, options.output.c_str()) != 0)
    return kExitOutput;
  say("wrote %" PRIu64 " sessions from %s (prefix \"%s\") to %s; left out %" PRIu64
      " keys that are not sessions and %" PRIu64 " that expired meanwhile",
      counts.imported, connection.server_name().c_str(), prefix.c_str(), options.output.c_str(),
      counts.not_sessions, counts.gone);
  return kExitOk;
}

}  // namespace tallowcask::dumptool
