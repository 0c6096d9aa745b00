// The session calls against a real redis-server on loopback: the redis extension's keys, locks
// that exclude and never lose an update, failures that are bounded and reported, recovery.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "redis/redis_sessions.h"
#include "tests/redis/redis_server.h"
#include "tests/support/test_threads.h"

namespace tallowcask::redis {
namespace {

using testing::RedisProbe;
using testing::RedisServer;
using Clock = std::chrono::steady_clock;

RedisAddress address_of(const std::string& url) {
  RedisAddress address;
  std::string error;
  EXPECT_TRUE(parse_redis_address(url, &address, &error)) << error;
  return address;
}

// Polls `condition` every 10 ms for at most `seconds`.
template <typename Condition>
bool eventually(Condition condition, int seconds = 10) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < deadline) {
    if (condition())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

class RedisSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start()) << "redis-server did not start"; }

  RedisServer server_;
  LockSettings locked_{true, 2000, 30000};
  LockSettings unlocked_{false, 0, 0};
};

TEST_F(RedisSessionsTest, StoresUnderTheRedisExtensionsKeysWithTheLifetimeAsTtl) {
  RedisSessions sessions(address_of(server_.url()));
  std::string data = "left over";
  ASSERT_EQ(sessions.read("abcd1234", locked_, &data), RedisResult::kDone) << sessions.error();
  EXPECT_EQ(data, "");
  RedisProbe probe(server_.port());
  EXPECT_NE(probe.run("GET PHPREDIS_SESSION:abcd1234_LOCK"), "(nil)");  // held while read
  const std::string bytes("n|i:1;\0binary", 13);
  ASSERT_EQ(sessions.write("abcd1234", bytes, 1440), RedisResult::kDone) << sessions.error();
  EXPECT_EQ(probe.run("GET PHPREDIS_SESSION:abcd1234"), bytes);
  const int ttl = std::stoi(probe.run("TTL PHPREDIS_SESSION:abcd1234"));
  EXPECT_GT(ttl, 1400);
  EXPECT_LE(ttl, 1440);
  EXPECT_EQ(probe.run("EXISTS PHPREDIS_SESSION:abcd1234_LOCK"), "0");  // given back by the write

  ASSERT_EQ(sessions.read("abcd1234", unlocked_, &data), RedisResult::kDone);
  EXPECT_EQ(data, bytes);
  EXPECT_EQ(probe.run("EXISTS PHPREDIS_SESSION:abcd1234_LOCK"), "0");  // lock-free read

  bool found = false;
  ASSERT_EQ(sessions.exists("abcd1234", &found), RedisResult::kDone);
  EXPECT_TRUE(found);
  ASSERT_EQ(sessions.read("abcd1234", locked_, &data), RedisResult::kDone);
  ASSERT_EQ(sessions.destroy("abcd1234"), RedisResult::kDone);
  EXPECT_EQ(probe.run("EXISTS PHPREDIS_SESSION:abcd1234"), "0");
  EXPECT_EQ(probe.run("EXISTS PHPREDIS_SESSION:abcd1234_LOCK"), "0");
  ASSERT_EQ(sessions.exists("abcd1234", &found), RedisResult::kDone);
  EXPECT_FALSE(found);
}

TEST_F(RedisSessionsTest, PrefixAndDatabaseComeFromTheAddress) {
  RedisSessions sessions(address_of(server_.url() + "?prefix=APP:&database=3"));
  std::string data;
  ASSERT_EQ(sessions.read("id1", locked_, &data), RedisResult::kDone) << sessions.error();
  ASSERT_EQ(sessions.write("id1", "x", 60), RedisResult::kDone);
  RedisProbe probe(server_.port());
  probe.run("SELECT 3");
  EXPECT_EQ(probe.run("GET APP:id1"), "x");
}

TEST_F(RedisSessionsTest, TouchRefreshesTheTtlOrStoresAnExpiredSessionAnew) {
  RedisSessions sessions(address_of(server_.url()));
  RedisProbe probe(server_.port());
  std::string data;
  probe.run("SETEX PHPREDIS_SESSION:t1 10 old");
  ASSERT_EQ(sessions.read("t1", locked_, &data), RedisResult::kDone);
  ASSERT_EQ(sessions.touch("t1", "old", 900), RedisResult::kDone);
  EXPECT_GT(std::stoi(probe.run("TTL PHPREDIS_SESSION:t1")), 10);
  EXPECT_EQ(probe.run("EXISTS PHPREDIS_SESSION:t1_LOCK"), "0");
  // Gone meanwhile (expired): the unchanged data is stored again.
  ASSERT_EQ(sessions.read("t1", locked_, &data), RedisResult::kDone);
  probe.run("DEL PHPREDIS_SESSION:t1");
  ASSERT_EQ(sessions.touch("t1", "old", 900), RedisResult::kDone);
  EXPECT_EQ(probe.run("GET PHPREDIS_SESSION:t1"), "old");
}

TEST_F(RedisSessionsTest, ALockExcludesOthersUntilItsHolderWrites) {
  RedisSessions first(address_of(server_.url()));
  RedisSessions second(address_of(server_.url()));
  std::string data;
  ASSERT_EQ(first.read("s1", locked_, &data), RedisResult::kDone);
  const LockSettings brief{true, 100, 30000};
  const auto start = Clock::now();
  EXPECT_EQ(second.read("s1", brief, &data), RedisResult::kLockTimedOut);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_FALSE(second.holds_lock());
  // A lock the redis extension holds (its own token) excludes tallowcask the same way.
  RedisProbe probe(server_.port());
  probe.run("SET PHPREDIS_SESSION:s2_LOCK host|123 PX 30000");
  EXPECT_EQ(second.read("s2", brief, &data), RedisResult::kLockTimedOut);

  ASSERT_EQ(first.write("s1", "from first", 60), RedisResult::kDone);
  ASSERT_EQ(second.read("s1", brief, &data), RedisResult::kDone);
  EXPECT_EQ(data, "from first");
  ASSERT_EQ(second.release(), RedisResult::kDone);
  EXPECT_EQ(probe.run("EXISTS PHPREDIS_SESSION:s1_LOCK"), "0");
}

// A holder that outlived its lease was taken over: its late write is refused and the newer data
// stays; so are its touch, destroy and release.
TEST_F(RedisSessionsTest, AHolderWhoseLeaseRanOutCannotWriteOverTheNext) {
  RedisSessions slow(address_of(server_.url()));
  RedisSessions next(address_of(server_.url()));
  RedisProbe probe(server_.port());
  std::string data;
  const LockSettings short_lease{true, 2000, 50, false};  // not renewed: a holder that hangs
  for (int step = 0; step < 4; ++step) {
    SCOPED_TRACE(step);
    ASSERT_EQ(slow.read("s1", short_lease, &data), RedisResult::kDone);
    ASSERT_TRUE(eventually([&] { return probe.run("EXISTS PHPREDIS_SESSION:s1_LOCK") == "0"; }));
    ASSERT_EQ(next.read("s1", locked_, &data), RedisResult::kDone);
    const std::string newer = "newer " + std::to_string(step);
    ASSERT_EQ(next.write("s1", newer, 60), RedisResult::kDone);
    ASSERT_EQ(next.read("s1", locked_, &data), RedisResult::kDone);  // next holds it again
    RedisResult late = RedisResult::kDone;
    switch (step) {
      case 0:
        late = slow.write("s1", "stale", 60);
        break;
      case 1:
        late = slow.touch("s1", "stale", 60);
        break;
      case 2:
        late = slow.destroy("s1");
        break;
      case 3:
        late = slow.release();
        break;
    }
    EXPECT_EQ(late, RedisResult::kRefused);
    EXPECT_FALSE(slow.holds_lock());
    EXPECT_EQ(probe.run("GET PHPREDIS_SESSION:s1"), newer);
    EXPECT_NE(probe.run("GET PHPREDIS_SESSION:s1_LOCK"), "(nil)");  // next's lock untouched
    ASSERT_EQ(next.release(), RedisResult::kDone);
  }
}

// A holder that lives keeps its lock however long it runs: the renewer extends the lease.
TEST_F(RedisSessionsTest, ALiveHolderKeepsItsLockPastTheLease) {
  RedisSessions holder(address_of(server_.url()));
  RedisSessions other(address_of(server_.url()));
  RedisProbe probe(server_.port());
  std::string data;
  // A lease of 1.5 s, renewed every half second: long enough that a loaded machine's renewer
  // thread is not late for it.
  ASSERT_EQ(holder.read("k1", LockSettings{true, 0, 1500}, &data), RedisResult::kDone);
  ASSERT_TRUE(eventually([&] { return holder.renewals() >= 4; }));  // 4 renewals: past a lease
  EXPECT_EQ(other.read("k1", LockSettings{true, 50, 150}, &data), RedisResult::kLockTimedOut);
  ASSERT_EQ(holder.write("k1", "kept", 60), RedisResult::kDone);
  EXPECT_EQ(probe.run("GET PHPREDIS_SESSION:k1"), "kept");
  EXPECT_FALSE(holder.renewing());  // released: nothing more to renew
  EXPECT_EQ(probe.run("EXISTS PHPREDIS_SESSION:k1_LOCK"), "0");
  // Taken over behind its back (deleted, then another holder's): renewal stops, the other's
  // lock is left alone.
  ASSERT_EQ(holder.read("k1", LockSettings{true, 0, 1500}, &data), RedisResult::kDone);
  probe.run("SET PHPREDIS_SESSION:k1_LOCK someone-else PX 60000");
  ASSERT_TRUE(eventually([&] { return !holder.renewing(); }));  // its next try found out
  EXPECT_EQ(probe.run("GET PHPREDIS_SESSION:k1_LOCK"), "someone-else");
  EXPECT_GT(std::stoi(probe.run("PTTL PHPREDIS_SESSION:k1_LOCK")), 50000);
  EXPECT_EQ(holder.write("k1", "stale", 60), RedisResult::kRefused);

  // Many short holds in a row, the renewer asleep towards an earlier one's renewal, then one
  // held past its lease: kept, also when its lease is shorter than the one before.
  for (const int64_t lease : {2400, 1200}) {
    SCOPED_TRACE(lease);
    const LockSettings settings{true, 0, lease};
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(holder.read("k2", settings, &data), RedisResult::kDone);
      ASSERT_EQ(holder.write("k2", std::to_string(i), 60), RedisResult::kDone);
    }
    ASSERT_EQ(holder.read("k2", settings, &data), RedisResult::kDone);
    const uint64_t renewed = holder.renewals();
    ASSERT_TRUE(eventually([&] { return holder.renewals() >= renewed + 4; }));  // past a lease
    EXPECT_EQ(other.read("k2", LockSettings{true, 50, 150}, &data), RedisResult::kLockTimedOut);
    ASSERT_EQ(holder.write("k2", "kept", 60), RedisResult::kDone);
  }
}

TEST_F(RedisSessionsTest, RenewKeepsTheLockPastItsFirstLease) {
  RedisSessions holder(address_of(server_.url()));
  RedisProbe probe(server_.port());
  std::string data;
  ASSERT_EQ(holder.read("r1", LockSettings{true, 0, 200, false}, &data), RedisResult::kDone);
  ASSERT_EQ(holder.renew(60000), RedisResult::kDone);
  EXPECT_GT(std::stoi(probe.run("PTTL PHPREDIS_SESSION:r1_LOCK")), 1000);
  probe.run("DEL PHPREDIS_SESSION:r1_LOCK");
  EXPECT_EQ(holder.renew(60000), RedisResult::kRefused);
  EXPECT_EQ(probe.run("EXISTS PHPREDIS_SESSION:r1_LOCK"), "0");
}

// Many holders, one session, each adding one: with locking, every increment is there. Half of
// them keep a near cache, so their locked reads offer the bytes they know, which the others'
// writes keep making wrong: a read answered "unchanged" in error loses an increment.
TEST_F(RedisSessionsTest, ParallelIncrementsUnderTheLockLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  {
    testing::TestThreads threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.start([&, t] {
        RedisSessions sessions(address_of(server_.url()));
        if (t % 2 == 0)
          sessions.enable_cache(1 << 20);
        const LockSettings patient{true, 20000, 30000};
        for (int i = 0; i < kRounds; ++i) {
          std::string data;
          if (sessions.read("shared", patient, &data) != RedisResult::kDone) {
            ++failures;
            continue;
          }
          const int count = data.empty() ? 0 : std::stoi(data);
          if (sessions.write("shared", std::to_string(count + 1), 60) != RedisResult::kDone)
            ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  RedisProbe probe(server_.port());
  EXPECT_EQ(probe.run("GET PHPREDIS_SESSION:shared"), std::to_string(kThreads * kRounds));
}

TEST_F(RedisSessionsTest, ScriptsAreSentAgainWhenTheServerForgotThem) {
  RedisSessions sessions(address_of(server_.url()));
  RedisProbe probe(server_.port());
  std::string data;
  ASSERT_EQ(sessions.read("f1", locked_, &data), RedisResult::kDone);
  ASSERT_EQ(sessions.write("f1", "a", 60), RedisResult::kDone);
  EXPECT_EQ(probe.run("SCRIPT FLUSH"), "OK");
  ASSERT_EQ(sessions.read("f1", locked_, &data), RedisResult::kDone) << sessions.error();
  EXPECT_EQ(data, "a");
  ASSERT_EQ(sessions.write("f1", "b", 60), RedisResult::kDone) << sessions.error();
  EXPECT_EQ(probe.run("GET PHPREDIS_SESSION:f1"), "b");
}

// wait_replicas: a write no replica acknowledged in time is stored, and reported as such; with a
// replica in step it is done.
TEST_F(RedisSessionsTest, AWriteCanWaitForReplicasToAcknowledgeIt) {
  RedisSessions sessions(address_of(server_.url() + "?wait_replicas=1&wait_timeout=50"));
  std::string data;
  ASSERT_EQ(sessions.read("w1", locked_, &data), RedisResult::kDone);
  EXPECT_EQ(sessions.write("w1", "alone", 60), RedisResult::kUnreplicated);
  EXPECT_NE(sessions.error().find("only 0 of 1 replicas acknowledged the write within 50 ms"),
            std::string::npos)
      << sessions.error();
  RedisProbe probe(server_.port());
  EXPECT_EQ(probe.run("GET PHPREDIS_SESSION:w1"), "alone");
  EXPECT_EQ(probe.run("EXISTS PHPREDIS_SESSION:w1_LOCK"), "0");

  RedisServer replica;
  ASSERT_TRUE(replica.start({"--replicaof", "127.0.0.1", std::to_string(server_.port())}));
  ASSERT_TRUE(eventually([&] {
    return probe.run("INFO replication").find("slave0:") != std::string::npos &&
           probe.run("INFO replication").find("state=online") != std::string::npos;
  }));
  // With the replica in step the wait ends at its acknowledgement: a long bound, so that a loaded
  // machine's slow replica is not taken for a missing one.
  RedisSessions patient(address_of(server_.url() + "?wait_replicas=1&wait_timeout=10000"));
  ASSERT_EQ(patient.read("w1", locked_, &data), RedisResult::kDone);
  EXPECT_EQ(patient.write("w1", "replicated", 60), RedisResult::kDone) << patient.error();
  RedisProbe on_replica(replica.port());
  EXPECT_EQ(on_replica.run("GET PHPREDIS_SESSION:w1"), "replicated");
}

// How many GETs the server has served, from its own command statistics.
int gets_served(RedisProbe& probe) {
  const std::string stats = probe.run("INFO commandstats");
  const size_t at = stats.find("cmdstat_get:calls=");
  return at == std::string::npos ? 0 : std::stoi(stats.substr(at + 18));
}

// Bytes the server has sent to clients, from its own statistics.
int64_t bytes_sent(RedisProbe& probe) {
  const std::string stats = probe.run("INFO stats");
  const size_t at = stats.find("total_net_output_bytes:");
  return at == std::string::npos ? 0 : std::stoll(stats.substr(at + 23));
}

// With a near cache, a locked read of a session whose bytes this process read or wrote last gets
// no bytes back while they are the session's, and the new bytes whenever anyone else changed it
// (also to the same length, also before the channel reports the change), phpredis included.
TEST_F(RedisSessionsTest, ALockedReadOfKnownBytesSendsNoneYetNeverMissesAChange) {
  RedisSessions sessions(address_of(server_.url()));
  sessions.enable_cache(1 << 20);
  RedisProbe probe(server_.port());
  const std::string big_a(64 << 10, 'a');
  const std::string big_b(64 << 10, 'b');
  probe.run("SET PHPREDIS_SESSION:k1 %b", big_a.data(), big_a.size());  // as phpredis writes
  std::string data;
  ASSERT_EQ(sessions.read("k1", unlocked_, &data), RedisResult::kDone);  // starts the channel
  ASSERT_TRUE(eventually([&] { return sessions.cache()->live(); }));

  // Each step: what another client does first (empty: nothing), then a locked read and what
  // it must give, and whether Redis may answer "unchanged"; each read's lock is given back by
  // `then`: a release, a write, or a touch.
  enum Then { kRelease, kWriteB, kTouch, kTouchOverOther };
  struct Step {
    const char* other;
    const std::string* expected;
    bool unchanged;
    Then then;
  };
  const std::string_view same_length_b = big_b;
  const Step steps[] = {
      {"", &big_a, true, kRelease},    // read lock-free last (its digest came with it): known
      {"", &big_a, true, kRelease},    // read under the lock last: known
      {"b", &big_b, false, kRelease},  // another client's write of the same length, unreported yet
      {"", &big_b, true, kWriteB},     // this process's own write is known too
      {"", &big_b, true, kTouch},      // and so is a touch
      {"", &big_b, true, kTouchOverOther},  // a writer without the lock, then a touch
      {"", &big_a, false, kRelease},        // the touch did not take the writer's bytes for b
      {"", &big_a, true, kRelease},         // a release keeps what was known
      {"b", &big_b, false, kRelease},       // changed back, unreported yet
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(&step - steps);
    if (step.other[0] == 'b')
      probe.run("SET PHPREDIS_SESSION:k1 %b", same_length_b.data(), same_length_b.size());
    if (step.other[0] == 'a')
      probe.run("SET PHPREDIS_SESSION:k1 %b", big_a.data(), big_a.size());
    const uint64_t unchanged = sessions.unchanged_reads();
    const int64_t sent = bytes_sent(probe);
    ASSERT_EQ(sessions.read("k1", locked_, &data), RedisResult::kDone) << sessions.error();
    const int64_t read_bytes = bytes_sent(probe) - sent;
    EXPECT_TRUE(data == *step.expected) << data.substr(0, 8);
    EXPECT_EQ(sessions.unchanged_reads() - unchanged, step.unchanged ? 1u : 0u);
    if (step.unchanged)
      EXPECT_LT(read_bytes, 16 << 10);  // the statistics' own answer, no session
    else
      EXPECT_GT(read_bytes, 64 << 10);
    switch (step.then) {
      case kRelease:
        ASSERT_EQ(sessions.release(), RedisResult::kDone);
        break;
      case kWriteB:
        ASSERT_EQ(sessions.write("k1", big_b, 60), RedisResult::kDone);
        break;
      case kTouch:
        ASSERT_EQ(sessions.touch("k1", big_b, 60), RedisResult::kDone);
        break;
      case kTouchOverOther:
        probe.run("SET PHPREDIS_SESSION:k1 %b", big_a.data(), big_a.size());
        ASSERT_EQ(sessions.touch("k1", big_b, 60), RedisResult::kDone);
        break;
    }
  }
  // Gone (FLUSHALL): the known bytes go with the channel's flush, and the read finds no session.
  probe.run("FLUSHALL");
  ASSERT_EQ(sessions.read("k1", locked_, &data), RedisResult::kDone);
  EXPECT_EQ(data, "");
  ASSERT_EQ(sessions.destroy("k1"), RedisResult::kDone);

  // A process that only takes locks starts no channel, and its known bytes hold all the same:
  // Redis' comparison is what makes them safe.
  const auto subscribers = [&] {
    const std::string clients = probe.run("CLIENT LIST");
    int count = 0;
    for (size_t at = clients.find("flags=P"); at != std::string::npos;
         at = clients.find("flags=P", at + 1))
      ++count;
    return count;
  };
  const int channels = subscribers();
  RedisSessions locker(address_of(server_.url()));
  locker.enable_cache(1 << 20);
  ASSERT_EQ(locker.read("k3", locked_, &data), RedisResult::kDone);
  ASSERT_EQ(locker.write("k3", big_a, 60), RedisResult::kDone);
  ASSERT_EQ(locker.read("k3", locked_, &data), RedisResult::kDone);
  EXPECT_TRUE(data == big_a);
  EXPECT_EQ(locker.unchanged_reads(), 1u);
  ASSERT_EQ(locker.release(), RedisResult::kDone);
  probe.run("SET PHPREDIS_SESSION:k3 %b", big_b.data(), big_b.size());
  ASSERT_EQ(locker.read("k3", locked_, &data), RedisResult::kDone);
  EXPECT_TRUE(data == big_b);
  EXPECT_EQ(locker.unchanged_reads(), 1u);
  ASSERT_EQ(locker.release(), RedisResult::kDone);
  EXPECT_EQ(subscribers(), channels);
  EXPECT_FALSE(locker.cache()->live());
}

// A lock-free read never takes the lock nor waits for it: served while another holds it.
TEST_F(RedisSessionsTest, ALockFreeReadIsServedWhileAnotherHoldsTheLock) {
  RedisSessions holder(address_of(server_.url()));
  std::string data;
  ASSERT_EQ(holder.read("h1", locked_, &data), RedisResult::kDone);
  ASSERT_EQ(holder.write("h1", "kept", 60), RedisResult::kDone);
  ASSERT_EQ(holder.read("h1", locked_, &data), RedisResult::kDone);  // held from here on
  RedisProbe probe(server_.port());
  const std::string lock = probe.run("GET PHPREDIS_SESSION:h1_LOCK");
  for (const size_t cache : {size_t{0}, size_t{1} << 20}) {
    SCOPED_TRACE(cache);
    RedisSessions reader(address_of(server_.url()));
    reader.enable_cache(cache);
    const auto started = Clock::now();
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(reader.read("h1", LockSettings{false, 2000, 30000}, &data), RedisResult::kDone);
      EXPECT_EQ(data, "kept");
    }
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(1000));  // well below lock_wait
    EXPECT_FALSE(reader.holds_lock());
    EXPECT_EQ(probe.run("GET PHPREDIS_SESSION:h1_LOCK"), lock);
  }
}

// With a near cache, a lock-free read of a current copy sends nothing; any change by another
// client (a write, an expiry, FLUSHALL) takes the copy away, and so does a channel that stops
// answering.
// A change the channel reports while a read's answer is on its way (often the very write the
// read fetched) makes the fetched bytes not current, yet they stay known: the next locked read
// of the session sends none. The channel reports changes in order, so a later change of another
// cached key, once seen, says the first one was seen too.
TEST_F(RedisSessionsTest, BytesFetchedAsTheirChangeIsReportedStayKnown) {
  RedisSessions sessions(address_of(server_.url()));
  sessions.enable_cache(1 << 20);
  RedisProbe probe(server_.port());
  probe.run("SET PHPREDIS_SESSION:canary %s", "c1");
  std::string data;
  ASSERT_EQ(sessions.read("canary", unlocked_, &data), RedisResult::kDone);  // starts the channel
  ASSERT_TRUE(eventually([&] { return sessions.cache()->live(); }));
  ASSERT_EQ(sessions.read("canary", unlocked_, &data), RedisResult::kDone);  // current from here
  NearCache* cache = sessions.cache();
  ASSERT_TRUE(cache->lookup("PHPREDIS_SESSION:canary", &data));

  const uint64_t ticket = cache->begin_fetch("PHPREDIS_SESSION:r1");
  ASSERT_NE(ticket, 0u);
  probe.run("SET PHPREDIS_SESSION:r1 %s", "v2");  // what the fetch reads, reported meanwhile
  probe.run("SET PHPREDIS_SESSION:canary %s", "c2");
  ASSERT_TRUE(eventually([&] { return !cache->lookup("PHPREDIS_SESSION:canary", &data); }));
  const std::string digest = probe.run("EVAL %s 0 %s", "return redis.sha1hex(ARGV[1])", "v2");
  cache->finish_fetch("PHPREDIS_SESSION:r1", ticket, "v2", digest);

  EXPECT_FALSE(cache->lookup("PHPREDIS_SESSION:r1", &data));  // not current
  const uint64_t unchanged = sessions.unchanged_reads();
  ASSERT_EQ(sessions.read("r1", locked_, &data), RedisResult::kDone) << sessions.error();
  EXPECT_EQ(data, "v2");
  EXPECT_EQ(sessions.unchanged_reads() - unchanged, 1u);  // known: Redis sent no bytes
  EXPECT_EQ(sessions.release(), RedisResult::kDone);
}

TEST_F(RedisSessionsTest, ANearCacheServesCurrentCopiesAndDropsChangedOnes) {
  RedisSessions sessions(address_of(server_.url() + "?read_timeout=0.5"));
  sessions.enable_cache(1 << 20);
  RedisProbe probe(server_.port());
  probe.run("SET PHPREDIS_SESSION:c1 %s", "v1");
  std::string data;
  ASSERT_EQ(sessions.read("c1", unlocked_, &data), RedisResult::kDone);  // starts the channel
  ASSERT_TRUE(eventually([&] { return sessions.cache()->live(); }));
  ASSERT_EQ(sessions.read("c1", unlocked_, &data), RedisResult::kDone);  // kept from here on
  const int gets = gets_served(probe);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(sessions.read("c1", unlocked_, &data), RedisResult::kDone);
    EXPECT_EQ(data, "v1");
  }
  EXPECT_EQ(gets_served(probe), gets);

  const auto reads = [&](const std::string& expected) {
    return eventually([&] {
      return sessions.read("c1", unlocked_, &data) == RedisResult::kDone && data == expected;
    });
  };
  probe.run("SET PHPREDIS_SESSION:c1 %s", "v2");  // another client's write
  EXPECT_TRUE(reads("v2"));
  probe.run("PEXPIRE PHPREDIS_SESSION:c1 20");  // expiry
  EXPECT_TRUE(reads(""));
  probe.run("SET PHPREDIS_SESSION:c1 %s", "v3");
  EXPECT_TRUE(reads("v3"));
  const uint64_t flushes = sessions.cache()->flushes();
  probe.run("FLUSHALL");
  EXPECT_TRUE(reads(""));
  EXPECT_GT(sessions.cache()->flushes(), flushes);
  // Its own write: the copy goes at once.
  probe.run("SET PHPREDIS_SESSION:c1 %s", "v4");
  EXPECT_TRUE(reads("v4"));
  ASSERT_EQ(sessions.write("c1", "mine", 60), RedisResult::kDone);
  ASSERT_EQ(sessions.read("c1", unlocked_, &data), RedisResult::kDone);
  EXPECT_EQ(data, "mine");

  // A hung server: once its ping goes unanswered the copies go, and reads fail.
  server_.stop_server();
  EXPECT_TRUE(eventually([&] { return !sessions.cache()->live(); }));
  EXPECT_EQ(sessions.read("c1", unlocked_, &data), RedisResult::kFailed);
  server_.continue_server();
  EXPECT_TRUE(eventually([&] { return sessions.cache()->live(); }));
  EXPECT_TRUE(reads("mine"));
}

// The cache holds at most its bytes: a copy that does not fit makes it start over, and reads
// (locked or not) still give what Redis holds.
TEST_F(RedisSessionsTest, ANearCacheThatIsFullStartsOver) {
  RedisSessions sessions(address_of(server_.url()));
  sessions.enable_cache(100);
  RedisProbe probe(server_.port());
  const std::string a(60, 'a');
  const std::string b(60, 'b');
  probe.run("SET PHPREDIS_SESSION:fa %s", a.c_str());
  probe.run("SET PHPREDIS_SESSION:fb %s", b.c_str());
  std::string data;
  ASSERT_EQ(sessions.read("fa", unlocked_, &data), RedisResult::kDone);  // starts the channel
  ASSERT_TRUE(eventually([&] { return sessions.cache()->live(); }));
  ASSERT_EQ(sessions.read("fa", unlocked_, &data), RedisResult::kDone);
  const uint64_t flushes = sessions.cache()->flushes();
  ASSERT_EQ(sessions.read("fb", locked_, &data), RedisResult::kDone);  // 120 bytes: no room
  EXPECT_EQ(data, b);
  EXPECT_EQ(sessions.cache()->flushes(), flushes + 1);
  ASSERT_EQ(sessions.write("fb", "small", 60), RedisResult::kDone);  // fits again
  ASSERT_EQ(sessions.read("fa", unlocked_, &data), RedisResult::kDone);
  EXPECT_EQ(data, a);
  ASSERT_EQ(sessions.read("fb", locked_, &data), RedisResult::kDone);
  EXPECT_EQ(data, "small");
  EXPECT_EQ(sessions.unchanged_reads(), 1u);
  EXPECT_EQ(sessions.release(), RedisResult::kDone);
}

TEST(RedisSessionsFailureTest, NoServerFailsAtOnceNamingIt) {
  const int port = testing::free_loopback_port();
  RedisSessions sessions(address_of("tcp://127.0.0.1:" + std::to_string(port)));
  std::string data;
  const auto start = Clock::now();
  EXPECT_EQ(sessions.read("x1", LockSettings{}, &data), RedisResult::kFailed);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_NE(sessions.error().find("Redis at 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << sessions.error();
  EXPECT_NE(sessions.error().find("refused"), std::string::npos) << sessions.error();
  EXPECT_FALSE(sessions.holds_lock());
}

// A hung server (SIGSTOP) fails each call within the read timeout; once it is back, the next
// call reconnects by itself. A killed and restarted server the same.
TEST_F(RedisSessionsTest, AHungOrKilledServerFailsWithinTheTimeoutThenRecovers) {
  RedisSessions sessions(address_of(server_.url() + "?timeout=0.3&read_timeout=0.3"));
  std::string data;
  ASSERT_EQ(sessions.read("h1", locked_, &data), RedisResult::kDone);
  ASSERT_EQ(sessions.write("h1", "before", 60), RedisResult::kDone);
  server_.stop_server();
  const auto start = Clock::now();
  EXPECT_EQ(sessions.read("h1", locked_, &data), RedisResult::kFailed);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_NE(sessions.error().find("no answer within read_timeout"), std::string::npos)
      << sessions.error();
  EXPECT_FALSE(sessions.holds_lock());
  server_.continue_server();
  const uint64_t connects = sessions.connection().connects();
  // The try sent while the server was stopped took the lock once it ran again, for a holder
  // that had given up: the next read gives that lock back instead of waiting out its lease.
  ASSERT_TRUE(eventually([&] {
    return sessions.read("h1", LockSettings{true, 1000, 30000}, &data) == RedisResult::kDone;
  })) << sessions.error();
  EXPECT_EQ(data, "before");
  EXPECT_GT(sessions.connection().connects(), connects);
  ASSERT_EQ(sessions.write("h1", "resumed", 60), RedisResult::kDone);

  server_.kill_server();
  EXPECT_EQ(sessions.read("h1", locked_, &data), RedisResult::kFailed);
  EXPECT_FALSE(sessions.error().empty());
  ASSERT_TRUE(server_.start());
  ASSERT_TRUE(eventually([&] { return sessions.read("h1", locked_, &data) == RedisResult::kDone; }))
      << sessions.error();
  EXPECT_EQ(data, "");  // a restart without persistence loses the sessions
  EXPECT_EQ(sessions.write("h1", "after", 60), RedisResult::kDone);

  // Restarted between two requests: the kept connection is stale, and the read goes on over a
  // new one at its first try.
  server_.kill_server();
  ASSERT_TRUE(server_.start());
  EXPECT_EQ(sessions.read("h1", locked_, &data), RedisResult::kDone) << sessions.error();
}

}  // namespace
}  // namespace tallowcask::redis

namespace tallowcask::redis {
namespace {

// A master, its replica and a sentinel watching them: when the master dies, the sentinel
// promotes the replica, and the same address follows it with no change.
TEST(RedisSentinelTest, AFailoverIsFollowedWithoutAChangeOfConfiguration) {
  RedisServer master;
  RedisServer replica;
  RedisServer sentinel;
  ASSERT_TRUE(master.start());
  ASSERT_TRUE(replica.start({"--replicaof", "127.0.0.1", std::to_string(master.port())}));
  RedisProbe on_master(master.port());
  ASSERT_TRUE(eventually([&] {
    return on_master.run("INFO replication").find("connected_slaves:1") != std::string::npos;
  }));
  ASSERT_TRUE(sentinel.start({}, "sentinel monitor m 127.0.0.1 " + std::to_string(master.port()) +
                                     " 1\n"
                                     "sentinel down-after-milliseconds m 300\n"
                                     "sentinel failover-timeout m 3000\n"));
  RedisProbe on_sentinel(sentinel.port());
  ASSERT_TRUE(
      eventually([&] { return on_sentinel.run("SENTINEL replicas m") == "(array of 1)"; }, 30));

  // The first sentinel named is not there: the next one is asked.
  const std::string absent = std::to_string(testing::free_loopback_port());
  RedisSessions sessions(address_of("sentinel://127.0.0.1:" + absent +
                                    ",sentinel://127.0.0.1:" + std::to_string(sentinel.port()) +
                                    "?master=m&timeout=0.3&read_timeout=0.5"));
  std::string data;
  const LockSettings lock{true, 2000, 30000};
  ASSERT_EQ(sessions.read("f1", lock, &data), RedisResult::kDone) << sessions.error();
  ASSERT_EQ(sessions.write("f1", "one", 600), RedisResult::kDone);
  EXPECT_NE(sessions.connection().server_name().find(std::to_string(master.port())),
            std::string::npos)
      << sessions.connection().server_name();
  RedisProbe on_replica(replica.port());
  ASSERT_TRUE(eventually([&] { return on_replica.run("GET PHPREDIS_SESSION:f1") == "one"; }));

  // The sentinel sees the master down after 300 ms and promotes the replica within seconds.
  master.kill_server();
  ASSERT_TRUE(
      eventually([&] { return sessions.read("f1", lock, &data) == RedisResult::kDone; }, 30))
      << sessions.error();
  EXPECT_EQ(data, "one");
  EXPECT_NE(sessions.connection().server_name().find(std::to_string(replica.port())),
            std::string::npos)
      << sessions.connection().server_name();
  ASSERT_EQ(sessions.write("f1", "two", 600), RedisResult::kDone) << sessions.error();
  RedisProbe on_promoted(replica.port());  // a promotion closes the replica's connections
  EXPECT_EQ(on_promoted.run("GET PHPREDIS_SESSION:f1"), "two");
}

TEST(RedisSentinelTest, NoSentinelThatKnowsTheMasterIsAClearFailure) {
  RedisServer sentinel;
  ASSERT_TRUE(sentinel.start({}, "sentinel monitor other 127.0.0.1 1 1\n"));
  RedisSessions sessions(
      address_of("sentinel://127.0.0.1:" + std::to_string(sentinel.port()) + "?master=m"));
  std::string data;
  EXPECT_EQ(sessions.read("f1", LockSettings{}, &data), RedisResult::kFailed);
  EXPECT_NE(sessions.error().find("Redis master \"m\": no sentinel named it"), std::string::npos)
      << sessions.error();
}

}  // namespace
}  // namespace tallowcask::redis
