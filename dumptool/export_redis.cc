// export-redis: the dump's live sessions as Redis commands for `redis-cli --pipe`, in the form
// the redis extension's session handler reads: SET <prefix><id> <data> EX <seconds left>.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "dumptool/commands.h"
#include "dumptool/message.h"
#include "dumptool/session_source.h"
#include "port/clock.h"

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

}  // namespace

int run_export_redis(const char* file, const Options& options) {
  const int64_t lifetime = options.lifetime >= 0 ? options.lifetime : 1440;
  const int64_t now = options.now >= 0 ? options.now : port::now_seconds();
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
    key.assign(options.prefix);
    key += session.id;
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
  if (std::fflush(stdout) != 0)
    return output_failed();
  const int rc = source.finish();
  say("%" PRIu64 " SET commands (lifetime %lld s, prefix \"%s\"); %" PRIu64
      " expired sessions left out",
      written, static_cast<long long>(lifetime), options.prefix.c_str(), expired);
  return rc;
}

}  // namespace tallowcask::dumptool
