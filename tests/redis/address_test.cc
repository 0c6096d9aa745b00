// The tallowcask.redis line, written as operators write the redis extension's save_path.
#include <gtest/gtest.h>

#include <string>

#include "redis/redis_address.h"

namespace tallowcask::redis {
namespace {

// Table-driven checks of parse_redis_address(). Accepted lines are rows of Good, whose fields are
// compared one by one with the RedisAddress the parser fills in; refused lines are paired with a
// piece of the error they must produce. The rows are filled by position, so a new field here means
// revisiting every row. No server is contacted: only the text is parsed.
struct Good {
  const char* text;
  const char* endpoints;  // each endpoint's name() followed by ';'
  const char* master;
  const char* user;
  const char* password;
  int database;
  const char* prefix;
  double connect_timeout;
  double read_timeout;
};

std::string endpoint_names(const RedisAddress& address) {
  std::string names;
  for (const RedisEndpoint& endpoint : address.endpoints)
    names += endpoint.name() + ";";
  return names;
}

// Rows that leave a key out pin its default: port 6379 for tcp but 26379 for sentinel, database 0,
// timeouts of 1 and 2. In the auth row %3B becomes ';' and '+' a space; a single auth[] is the
// password, with no user.
TEST(RedisAddressTest, ReadsTheLinesOperatorsWrite) {
  const Good cases[] = {
      {"tcp://127.0.0.1:6379", "127.0.0.1:6379;", "", "", "", 0, "PHPREDIS_SESSION:", 1.0, 2.0},
      {"tcp://cache.internal", "cache.internal:6379;", "", "", "", 0, "PHPREDIS_SESSION:", 1, 2},
      {"10.0.0.5:6380", "10.0.0.5:6380;", "", "", "", 0, "PHPREDIS_SESSION:", 1, 2},
      {" tcp://[::1]:7000?database=3 ", "[::1]:7000;", "", "", "", 3, "PHPREDIS_SESSION:", 1, 2},
      {"tcp://h:1?auth=s%3Bcret+x&database=2&prefix=APP:&timeout=0.5&read_timeout=3", "h:1;", "",
       "", "s;cret x", 2, "APP:", 0.5, 3},
      {"tcp://h:1?auth[]=alice&auth[]=pw", "h:1;", "", "alice", "pw", 0, "PHPREDIS_SESSION:", 1, 2},
      {"tcp://h:1?auth[]=only", "h:1;", "", "", "only", 0, "PHPREDIS_SESSION:", 1, 2},
      // The redis extension's connection keys are accepted; 0 timeouts mean our short bounds.
      {"tcp://h:1?persistent=1&weight=2&timeout=0&read_timeout=0&retry_interval=100", "h:1;", "",
       "", "", 0, "PHPREDIS_SESSION:", 1, 2},
      {"unix:///run/redis/redis.sock?database=1", "/run/redis/redis.sock;", "", "", "", 1,
       "PHPREDIS_SESSION:", 1, 2},
      {"/run/redis.sock", "/run/redis.sock;", "", "", "", 0, "PHPREDIS_SESSION:", 1, 2},
      {"sentinel://s1:26379,sentinel://s2?master=mymaster&auth=pw", "s1:26379;s2:26379;",
       "mymaster", "", "pw", 0, "PHPREDIS_SESSION:", 1, 2},
      // Keys on several entries hold for the whole line; the same value twice is fine.
      {"sentinel://s1:1?master=m&prefix=P:, sentinel://s2:2?master=m", "s1:1;s2:2;", "m", "", "", 0,
       "P:", 1, 2},
  };
  // The replica settings have no column in Good, so they are checked on an address of their own.
  RedisAddress waiting;
  std::string error;
  ASSERT_TRUE(parse_redis_address("tcp://h:1?wait_replicas=2&wait_timeout=250", &waiting, &error));
  EXPECT_EQ(waiting.wait_replicas, 2);
  EXPECT_EQ(waiting.wait_timeout_ms, 250);
  for (const Good& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh address for each row, so that nothing set by an earlier line can pass for a default.
    RedisAddress address;
    std::string error;
    // A refused line ends the whole test here, leaving later rows unchecked; the field comparisons
    // below carry on after a mismatch.
    ASSERT_TRUE(parse_redis_address(c.text, &address, &error)) << error;
    EXPECT_EQ(endpoint_names(address), c.endpoints);
    EXPECT_EQ(address.master_name, c.master);
    EXPECT_EQ(address.user, c.user);
    EXPECT_EQ(address.password, c.password);
    EXPECT_EQ(address.database, c.database);
    EXPECT_EQ(address.prefix, c.prefix);
    EXPECT_DOUBLE_EQ(address.connect_timeout, c.connect_timeout);
    EXPECT_DOUBLE_EQ(address.read_timeout, c.read_timeout);
  }
}

TEST(RedisAddressTest, RefusesWhatItCannotServeSayingWhy) {
  const struct {
    const char* text;
    // Matched as a substring, so the rest of the message may be reworded. It must not be empty,
    // since an empty string is found in any error.
    const char* said;  // a part of the error
  } cases[] = {
      {"", "no server given"},
      {"tcp://h:1?databse=2", "unknown key \"databse\""},
      {"tcp://h:1?database=two", "database=two"},
      {"tcp://h:1?database=-1", "database=-1"},
      {"tcp://h:1?timeout=fast", "timeout=fast"},
      {"tcp://h:1?read_timeout=-2", "read_timeout=-2"},
      {"tcp://h:1?weight=0", "weight=0"},
      {"tcp://h:1?wait_replicas=x", "wait_replicas=x"},
      {"tcp://h:1?wait_timeout=0", "wait_timeout=0"},
      {"tcp://h:99999", "HOST:PORT"},
      {"tcp://h:", "HOST:PORT"},
      {"tcp://:6379", "HOST:PORT"},
      {"tcp://[::1", "HOST:PORT"},
      {"redis://h:1", "the schemes are"},
      {"unix://relative.sock", "absolute"},
      {"tcp://h:1?auth=%zz", "%-escape"},
      {"tcp://a:1,tcp://b:2", "several servers"},
      {"tcp://a:1,", "empty entry"},
      {"tcp://a:1?prefix=X,tcp://a:1?prefix=Y", "two different values"},
      {"tcp://h:1?auth=a&auth[]=b", "auth is"},
      {"sentinel://s:1", "needs master=NAME"},
      {"tcp://h:1?master=m", "is for Sentinel"},
      {"sentinel://s:1?master=m,tcp://h:1", "mixed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RedisAddress address;
    std::string error;
    EXPECT_FALSE(parse_redis_address(c.text, &address, &error));
    // A refusal without a message fails here too: nothing is found in an empty error.
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace tallowcask::redis
