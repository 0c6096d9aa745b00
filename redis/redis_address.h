// Where the sessions live in Redis, read from the line an operator already has for the redis
// extension's session handler (its session.save_path), so that it can be pasted as it is:
//
//   tcp://10.0.0.5:6379?auth=secret&database=2&prefix=APP_SESS:&timeout=1&read_timeout=2
//   unix:///run/redis/redis.sock?database=1
//   10.0.0.5:6379                      (no scheme: tcp)
//
// and, for a master that Sentinel watches, several sentinels and the master's name:
//
//   sentinel://10.0.0.7:26379,sentinel://10.0.0.8:26379?master=mymaster&auth=secret
//
// Each entry may carry its own "?key=value&..." part, as the redis extension writes it; the keys
// hold for the whole line, and one key given two different values is an error. Keys: auth (or
// auth[]=user&auth[]=password), database, prefix, timeout and read_timeout (seconds, fractions
// allowed), persistent, persistent_id, weight, retry_interval (accepted for the redis
// extension's sake; one connection per process is always kept), master and sentinel_auth
// (Sentinel only), wait_replicas and wait_timeout (tallowcask's: after each write, wait up to
// wait_timeout ms for that many replicas to acknowledge it). Any other key is an error, so a
// typo never passes unnoticed.
//
// Thread rules: plain values; parsing touches nothing shared.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tallowcask::redis {

struct RedisEndpoint {
  std::string host;  // a TCP host; empty for a Unix socket
  int port = 0;
  std::string path;  // the Unix socket's path; empty for TCP

  // "10.0.0.5:6379" or "/run/redis/redis.sock", for messages.
  std::string name() const;
};

struct RedisAddress {
  // The server (one entry), or the sentinels to ask for the master (master_name set).
  std::vector<RedisEndpoint> endpoints;
  std::string master_name;
  std::string user;      // auth[]=user&auth[]=password; empty for the default user
  std::string password;  // auth=...; empty for none
  std::string sentinel_password;
  int database = 0;
  std::string prefix = "PHPREDIS_SESSION:";
  // Bounds on one connect and on one answer. Short by default, so that a server that is down or
  // hung fails a request within a few seconds instead of holding it.
  double connect_timeout = 1.0;
  double read_timeout = 2.0;
  // After a write, WAIT for this many replicas' acknowledgement (0: do not wait), at most
  // wait_timeout_ms.
  int wait_replicas = 0;
  int wait_timeout_ms = 100;
};

// Parses `text` into *out. On an error returns false with *error saying what is wrong in words
// an operator acts on (the entry, the key, what is expected).
bool parse_redis_address(std::string_view text, RedisAddress* out, std::string* error);

}  // namespace tallowcask::redis
