// import-redis and export-redis --redis against a real redis-server on loopback: the sessions
// under a prefix come into a dump stamped so that they expire when their TTLs would, and go
// back with the same TTLs.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "dumptool/commands.h"
#include "dumptool/session_source.h"
#include "tests/redis/redis_server.h"
#include "tests/support/temp_dir.h"

namespace tallowcask {
namespace {

using testing::RedisProbe;
using testing::RedisServer;
namespace tool = dumptool;

// A fixed clock makes the expected stamps exact numbers instead of ranges.
constexpr int64_t kNow = 1800000000;
constexpr int64_t kLifetime = 1440;

// GoogleTest builds a new fixture for each test, so each one starts its own server and keys set by
// one test cannot show up in another.
class RedisDumpTool : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start()); }

  // id -> "stamp data" of every session in the dump at `path`.
  static std::map<std::string, std::string> sessions_in(const std::string& path) {
    // The map drops the dump's record order, which the tests therefore do not check; an id
    // occurring twice would keep only its last record.
    std::map<std::string, std::string> found;
    tool::SessionSource source;
    EXPECT_EQ(source.open(path.c_str(), true, true), tool::kExitOk);
    tool::Session session;
    while (source.next(&session))
      found[std::string(session.id)] =
          std::to_string(session.stamp) + " " + std::string(session.data);
    // Checked after next() has returned false, so that a read which ended early on an error is not
    // taken for a complete dump.
    EXPECT_EQ(source.finish(), tool::kExitOk);
    return found;
  }

  RedisServer server_;
  testing::TempDir dir_;
};

TEST_F(RedisDumpTool, ImportTakesTheSessionsUnderThePrefixWithTheirTtls) {
  RedisProbe probe(server_.port());
  probe.run("SET PHPREDIS_SESSION:a1 %s EX 600", "n|i:1;");
  probe.run("SET PHPREDIS_SESSION:b2 %s", "no ttl");               // stamped now
  probe.run("SET PHPREDIS_SESSION:c3 %s EX 99999", "long");        // more than a lifetime
  probe.run("SET PHPREDIS_SESSION:a1_LOCK %s PX 30000", "token");  // a lock, not a session
  probe.run("SET PHPREDIS_SESSION:bad.id %s", "x");                // not an id PHP makes
  probe.run("SET OTHER:d4 %s", "another prefix");
  probe.run("SET P*:e5 %s EX 100", "glob prefix");
  probe.run("SET Pxx:f6 %s EX 100", "matches P* as a glob only");
  const std::string out = (dir_.path() / "sessions.dump").string();
  tool::Options options;
  options.lifetime = kLifetime;
  options.now = kNow;
  options.output = out;
  ASSERT_EQ(tool::run_import_redis(server_.url().c_str(), options), tool::kExitOk);
  // A stamp is now - lifetime + TTL, so stamp + lifetime falls when the key would expire: a1 gets
  // 1800000000 - 1440 + 600 = 1799999160. The TTL of c3 exceeds the lifetime and would put its
  // stamp in the future; it is held at now.
  const std::map<std::string, std::string> expected = {
      {"a1", std::to_string(kNow - kLifetime + 600) + " n|i:1;"},
      {"b2", std::to_string(kNow) + " no ttl"},
      {"c3", std::to_string(kNow) + " long"},
  };
  EXPECT_EQ(sessions_in(out), expected);

  // The prefix from --prefix, taken literally; an existing output needs --force.
  options.prefix = "P*:";
  options.prefix_given = true;
  // The first import left its dump at this path, so the same call without force must fail.
  EXPECT_EQ(tool::run_import_redis(server_.url().c_str(), options), tool::kExitOutput);
  options.force = true;
  ASSERT_EQ(tool::run_import_redis(server_.url().c_str(), options), tool::kExitOk);
  // The whole map is compared: a1, b2 and c3 must be gone, since a forced import replaces the dump
  // and does not merge into it.
  EXPECT_EQ(sessions_in(out),
            (std::map<std::string, std::string>{
                {"e5", std::to_string(kNow - kLifetime + 100) + " glob prefix"}}));
}

TEST_F(RedisDumpTool, ExportSendsTheSessionsBackWithTheSameTtls) {
  RedisProbe probe(server_.port());
  probe.run("SET PHPREDIS_SESSION:a1 %s EX 600", "n|i:1;");
  probe.run("SET PHPREDIS_SESSION:b2 %s EX 30", "short");
  const std::string out = (dir_.path() / "sessions.dump").string();
  tool::Options options;
  options.lifetime = kLifetime;
  options.output = out;
  ASSERT_EQ(tool::run_import_redis(server_.url().c_str(), options), tool::kExitOk);
  // A prefix of its own, so that the keys still standing under PHPREDIS_SESSION: cannot satisfy
  // the checks below.
  options.redis_url = server_.url() + "?prefix=BACK:";
  ::testing::internal::CaptureStdout();
  const int rc = tool::run_export_redis(out.c_str(), options);
  // The capture ends before the assertion on rc, which would otherwise leave the test with stdout
  // still redirected.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // sent, not printed
  ASSERT_EQ(rc, tool::kExitOk);
  EXPECT_EQ(probe.run("GET BACK:a1"), "n|i:1;");
  const int a1 = std::stoi(probe.run("TTL BACK:a1"));
  const int b2 = std::stoi(probe.run("TTL BACK:b2"));
  // Real time passes here, so up to five seconds may have gone, with one second above for
  // rounding. Redis answers -1 for a key without expiry and -2 for a missing one; both fail the
  // lower bound.
  EXPECT_GE(a1, 595);
  EXPECT_LE(a1, 601);
  EXPECT_GE(b2, 25);
  EXPECT_LE(b2, 31);
}

TEST(RedisDumpToolFailure, AnUnreachableServerIsUnreadableInput) {
  testing::TempDir dir;
  tool::Options options;
  options.lifetime = kLifetime;
  options.output = (dir.path() / "sessions.dump").string();
  const std::string url = "tcp://127.0.0.1:" + std::to_string(testing::free_loopback_port());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(tool::run_import_redis(url.c_str(), options), tool::kExitUnreadable);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Connection refused"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(options.output));
  // An unknown URL parameter is a usage error, told apart from the unreachable server above.
  EXPECT_EQ(tool::run_import_redis("tcp://h:1?nope=1", options), tool::kExitUsage);
}

}  // namespace
}  // namespace tallowcask
