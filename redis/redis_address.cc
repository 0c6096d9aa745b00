/*
 * Turns one line of comma-separated server entries into a RedisAddress, or into a message saying
 * which entry or key is wrong. parse_redis_address() cuts the line at its commas, and
 * parse_entry() makes an endpoint of each piece while adding its query part to one Settings shared
 * by the whole line. apply() then checks the collected strings and writes the typed fields, so it
 * runs after the last entry. The rules on mixing sentinels and servers come after it, because they
 * look at the master_name it fills in. A failure comes back as false with *error set, and *out may
 * then be half filled.
 */
#include "redis/redis_address.h"

#include <cerrno>
#include <cstdlib>
#include <map>

#include "redis/concat.h"

namespace tallowcask::redis {
namespace {

// Narrows the view from both ends, so the result still points into the caller's text. A newline is
// not stripped.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// The value of one hex digit in either case, or -1 for another character: 'b' gives 'b' - 'a' + 10
// = 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// As PHP decodes a query string: %XX is a byte, '+' a space.
bool url_decode(std::string_view text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      *out += ' ';
    } else if (text[i] == '%') {
      // Both digits must lie inside the text: "%4" has size 2, so i + 2 reaches it and the escape
      // is refused, while "%41" has size 3 and passes.
      if (i + 2 >= text.size())
        return false;
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high < 0 || low < 0)
        return false;
      *out += static_cast<char>(high * 16 + low);
      // Steps over the two digits; the loop's own ++i steps over the '%'.
      i += 2;
    } else {
      *out += text[i];
    }
  }
  return true;
}

// Leaves *value alone on failure. Empty text is refused up front because strtol would turn it into
// 0 without an error.
bool parse_int(const std::string& text, long min, long max, long* value) {
  if (text.empty())
    return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an older error would
  // otherwise be taken for this call's.
  errno = 0;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  // strtol stops at the first character it cannot use: "12x" leaves end at the 'x', and the number
  // is refused rather than read as 12.
  if (errno != 0 || *end != '\0' || parsed < min || parsed > max)
    return false;
  *value = parsed;
  return true;
}

bool parse_seconds(const std::string& text, double* value) {
  if (text.empty())
    return false;
  char* end = nullptr;
  errno = 0;
  const double parsed = std::strtod(text.c_str(), &end);
  // Written as !(parsed >= 0) because strtod accepts "nan", which compares false with everything
  // and would slip through parsed < 0. The upper bound, 365 days in seconds, also refuses "inf".
  if (errno != 0 || *end != '\0' || !(parsed >= 0) || parsed > 86400 * 365.0)
    return false;
  *value = parsed;
  return true;
}

enum class Scheme { kTcp, kUnix, kSentinel };

// One entry's "host:port" or "[v6]:port" into *endpoint; the port as the scheme's default when
// none is given.
bool parse_host_port(std::string_view text, int default_port, RedisEndpoint* endpoint) {
  std::string_view host = text;
  std::string_view rest;  // ":PORT" or empty
  if (text.starts_with("[")) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos)
      return false;
    // For "[::1]:6379" the bracket closes at 4, so the host is the 3 characters "::1" and the rest
    // is ":6379".
    host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
  } else if (const size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    rest = text.substr(colon);
  }
  // After the closing bracket nothing but a port may follow: "[::1]x" leaves "x" as the rest and
  // fails here.
  if (host.empty() || (!rest.empty() && !rest.starts_with(":")))
    return false;
  long number = default_port;
  // A colon with no digits after it is an error, not the default port, since parse_int() refuses
  // empty text.
  if (!rest.empty() && !parse_int(std::string(rest.substr(1)), 1, 65535, &number))
    return false;
  endpoint->host.assign(host);
  endpoint->port = static_cast<int>(number);
  return true;
}

// Every key's value over the whole line; "auth[]" keeps its values in order.
struct Settings {
  std::map<std::string, std::string> values;
  std::vector<std::string> auth_list;
};

bool add_setting(const std::string& key, const std::string& value, Settings* settings,
                 std::string* error) {
  static const char* const kKnown[] = {
      "auth",           "database",      "prefix",       "timeout",       "read_timeout",
      "persistent",     "weight",        "master",       "sentinel_auth", "persistent_id",
      "retry_interval", "wait_replicas", "wait_timeout",
  };
  if (key == "auth[]") {
    // Kept out of the duplicate check below: position decides which value is the user and which
    // the password, and the two may be equal.
    settings->auth_list.push_back(value);
    return true;
  }
  bool known = false;
  for (const char* name : kKnown)
    known = known || key == name;
  if (!known) {
    *error = concat({"unknown key \"", key,
                     "\"; the keys are auth, database, prefix, timeout, read_timeout, "
                     "persistent, weight, master, sentinel_auth, wait_replicas and wait_timeout"});
    return false;
  }
  // emplace() leaves an existing value in place, so `at` then points at the first one given.
  // Repeating database=2 in a second entry passes; database=3 there fails.
  const auto [at, inserted] = settings->values.emplace(key, value);
  if (!inserted && at->second != value) {
    *error = concat({"\"", key, "\" is given two different values; give it once"});
    return false;
  }
  return true;
}

bool parse_query(std::string_view query, Settings* settings, std::string* error) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // At the last pair there is no '&' left, and the emptied query ends the loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty())
      continue;
    // The pair is split before it is decoded, so an escaped separator stays part of the value:
    // "auth=a%26b" gives the password "a&b". A key without '=' gets an empty value.
    const size_t eq = pair.find('=');
    std::string key;
    std::string value;
    if (!url_decode(pair.substr(0, eq), &key) ||
        !url_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
                    &value)) {
      *error = concat({"\"", pair, "\" has a bad %-escape"});
      return false;
    }
    if (!add_setting(key, value, settings, error))
      return false;
  }
  return true;
}

bool parse_entry(std::string_view entry, Scheme* scheme, RedisEndpoint* endpoint,
                 Settings* settings, std::string* error) {
  // The query is cut off first, so a "://" or ':' inside a value is not mistaken for a scheme or a
  // port.
  const size_t question = entry.find('?');
  std::string_view where = entry.substr(0, question);
  if (question != std::string_view::npos &&
      !parse_query(entry.substr(question + 1), settings, error))
    return false;
  if (where.starts_with("unix://") || where.starts_with("/")) {
    *scheme = Scheme::kUnix;
    endpoint->path.assign(where.starts_with("/") ? where : where.substr(7));
    if (endpoint->path.empty() || endpoint->path.front() != '/') {
      *error = concat({"\"", where, "\": a Unix socket is unix:///absolute/path"});
      return false;
    }
    return true;
  }
  int default_port = 6379;
  *scheme = Scheme::kTcp;
  if (where.starts_with("tcp://")) {
    where.remove_prefix(6);
  } else if (where.starts_with("sentinel://")) {
    where.remove_prefix(11);
    *scheme = Scheme::kSentinel;
    default_port = 26379;
  } else if (where.find("://") != std::string_view::npos) {
    *error = concat({"\"", where, "\": the schemes are tcp://, unix:// and sentinel://"});
    return false;
  }
  if (!parse_host_port(where, default_port, endpoint)) {
    *error = concat({"\"", where, "\" is not HOST:PORT (a port from 1 to 65535)"});
    return false;
  }
  return true;
}

bool apply(const Settings& settings, RedisAddress* out, std::string* error) {
  // Null means the key was not given, which differs from an empty value: "prefix=" sets an empty
  // prefix, while leaving prefix out keeps the default from RedisAddress.
  const auto get = [&](const char* key) -> const std::string* {
    const auto at = settings.values.find(key);
    return at == settings.values.end() ? nullptr : &at->second;
  };
  if (!settings.auth_list.empty()) {
    if (get("auth") != nullptr || settings.auth_list.size() > 2) {
      *error = "auth is auth=PASSWORD or auth[]=USER&auth[]=PASSWORD, once";
      return false;
    }
    // Two values are user then password; a single one is a password for the default user.
    if (settings.auth_list.size() == 2) {
      out->user = settings.auth_list[0];
      out->password = settings.auth_list[1];
    } else {
      out->password = settings.auth_list[0];
    }
  } else if (const std::string* auth = get("auth")) {
    out->password = *auth;
  }
  if (const std::string* database = get("database")) {
    long number = 0;
    if (!parse_int(*database, 0, 1 << 20, &number)) {
      *error = concat({"database=", *database, " is not a database number (0 or more)"});
      return false;
    }
    out->database = static_cast<int>(number);
  }
  if (const std::string* prefix = get("prefix"))
    out->prefix = *prefix;
  if (const std::string* timeout = get("timeout")) {
    if (!parse_seconds(*timeout, &out->connect_timeout)) {
      *error = concat({"timeout=", *timeout, " is not a number of seconds"});
      return false;
    }
  }
  if (const std::string* timeout = get("read_timeout")) {
    if (!parse_seconds(*timeout, &out->read_timeout)) {
      *error = concat({"read_timeout=", *timeout, " is not a number of seconds"});
      return false;
    }
  }
  // The redis extension takes 0 as "no bound"; a request here always has one.
  if (out->connect_timeout == 0)
    out->connect_timeout = 1.0;
  if (out->read_timeout == 0)
    out->read_timeout = 2.0;
  if (const std::string* weight = get("weight")) {
    long number = 0;
    // Checked but not stored: the line may name one server at most, so there is nothing to weigh.
    if (!parse_int(*weight, 1, 1000000, &number)) {
      *error = concat({"weight=", *weight, " is not a whole number, 1 or more"});
      return false;
    }
  }
  if (const std::string* replicas = get("wait_replicas")) {
    long number = 0;
    if (!parse_int(*replicas, 0, 1000, &number)) {
      *error = concat({"wait_replicas=", *replicas, " is not a number of replicas (0 or more)"});
      return false;
    }
    out->wait_replicas = static_cast<int>(number);
  }
  if (const std::string* wait = get("wait_timeout")) {
    long number = 0;
    // The minimum is 1 because Redis' WAIT takes a timeout of 0 as waiting without limit.
    if (!parse_int(*wait, 1, 3600000, &number)) {
      *error = concat({"wait_timeout=", *wait, " is not a number of milliseconds (1 or more)"});
      return false;
    }
    out->wait_timeout_ms = static_cast<int>(number);
  }
  if (const std::string* master = get("master"))
    out->master_name = *master;
  if (const std::string* auth = get("sentinel_auth"))
    out->sentinel_password = *auth;
  return true;
}

}  // namespace

std::string RedisEndpoint::name() const {
  if (!path.empty())
    return path;
  // A host with a colon in it is an IPv6 address; the brackets keep its last group apart from the
  // port.
  if (host.find(':') != std::string::npos)
    return concat({"[", host, "]:", std::to_string(port)});
  return concat({host, ":", std::to_string(port)});
}

bool parse_redis_address(std::string_view text, RedisAddress* out, std::string* error) {
  *out = RedisAddress();
  // One Settings for the whole line, which is how a key written on one entry holds for the others
  // and a contradiction between two entries is noticed.
  Settings settings;
  int sentinels = 0;
  int servers = 0;
  std::string_view rest = trim(text);
  if (rest.empty()) {
    *error =
        "no server given: write tcp://HOST:PORT, unix:///PATH or sentinel://HOST:PORT?master=NAME";
    return false;
  }
  while (true) {
    // The line is cut before any decoding, so a comma inside a value has to be written %2C.
    const size_t comma = rest.find(',');
    const std::string_view entry = trim(rest.substr(0, comma));
    if (entry.empty()) {
      *error = "an empty entry between commas";
      return false;
    }
    Scheme scheme;
    RedisEndpoint endpoint;
    std::string entry_error;
    if (!parse_entry(entry, &scheme, &endpoint, &settings, &entry_error)) {
      *error = concat({"in \"", entry, "\": ", entry_error});
      return false;
    }
    (scheme == Scheme::kSentinel ? sentinels : servers) += 1;
    out->endpoints.push_back(std::move(endpoint));
    if (comma == std::string_view::npos)
      break;
    // After a trailing comma this leaves empty text, which the next round reports as an empty
    // entry.
    rest = rest.substr(comma + 1);
  }
  if (!apply(settings, out, error))
    return false;
  if (sentinels > 0 && servers > 0) {
    *error =
        "sentinel:// entries and servers are mixed: give either one server, or the sentinels "
        "and master=NAME";
    return false;
  }
  // Without the name there is nothing to ask the sentinels for. The reverse case, a master name
  // with plain servers, is refused next, because RedisConnection takes a non-empty master_name as
  // the sign to treat the endpoints as sentinels.
  if (sentinels > 0 && out->master_name.empty()) {
    *error = "sentinel:// needs master=NAME, the name the sentinels know the master by";
    return false;
  }
  if (sentinels == 0 && !out->master_name.empty()) {
    *error = concat({"master=", out->master_name,
                     " is for Sentinel: name the sentinels as sentinel://HOST:PORT"});
    return false;
  }
  if (servers > 1) {
    *error =
        "several servers are given: tallowcask keeps each session on one server; give one, "
        "or the sentinels that watch a master and its replicas";
    return false;
  }
  return true;
}

}  // namespace tallowcask::redis
