// Sessions that end: expired sessions read as absent, the per-request expiry step, the memory
// cap's eviction order, and the store's byte figures.
#include "store/reclaim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "store/expire.h"
#include "store_fixture.h"
#include "tests/support/test_threads.h"

namespace tallowcask {
namespace {

using testing::StoreTest;
using testing::TestThreads;

constexpr int64_t kNow = 1'700'000'000;
constexpr int64_t kLifetime = 60;
constexpr int64_t kOldestKept = kNow - kLifetime;

// The bytes figure recounted from what the tables hold, to check the running count against.
int64_t recount(const SessionStore& store) {
  int64_t bytes = 0;
  for (int32_t i = 0; i < kShardCount; ++i) {
    store.read_shard(i, [&](const StripeTable& table) {
      bytes += static_cast<int64_t>(table.overhead_bytes());
      table.for_each([&](const SessionRecord* record) { bytes += session_bytes(record); });
    });
  }
  return bytes;
}

std::string hex_id(int n) {
  static const char kHex[] = "0123456789abcdef";
  std::string id = "00000000";
  for (int i = 7; i >= 0; --i, n /= 16)
    id[static_cast<size_t>(i)] = kHex[n % 16];
  return std::string(1, id[7]) + id;  // the last digit first: ids spread over the shards
}

class ReclaimTest : public StoreTest {
 protected:
  std::optional<std::string> get_live(const std::string& key) {
    char* bytes = nullptr;
    int32_t length = 0;
    if (store_.fetch(key.c_str(), memory_.allocator(), &bytes, &length, kOldestKept) != 0)
      return std::nullopt;
    std::string value(bytes, static_cast<size_t>(length));
    memory_.free(bytes);
    return value;
  }
  int put_capped(const std::string& key, const std::string& value, int64_t stamp) {
    return store_.put(key.c_str(), value.data(), static_cast<int32_t>(value.size()), stamp,
                      kOldestKept);
  }
  StoreFigures figures() { return store_.read_figures(); }
};

TEST_F(ReclaimTest, ExpiredSessionsAreAbsentAndRemovedWhenFound) {
  const struct {
    const char* what;
    int64_t age;
    bool live;
  } cases[] = {
      {"age equal to the lifetime is live", kLifetime, true},
      {"one second older is expired", kLifetime + 1, false},
      {"a future stamp is live", -3600, true},
  };
  int64_t expired = 0;
  for (const auto& c : cases) {
    set("0k", "v", kNow - c.age);
    EXPECT_EQ(store_.contains("0k", kOldestKept), c.live) << c.what;
    EXPECT_EQ(record_of("0k") != nullptr, c.live) << c.what << ": removed when found expired";
    set("0k", "v", kNow - c.age);
    EXPECT_EQ(get_live("0k").has_value(), c.live) << c.what;
    EXPECT_EQ(record_of("0k") != nullptr, c.live) << c.what;
    expired += c.live ? 0 : 2;
    EXPECT_EQ(figures().expired, expired) << c.what;
  }
  set("1k", "v", kNow - kLifetime - 1);
  EXPECT_TRUE(store_.contains("1k"));  // without a lifetime every session is served
  EXPECT_EQ(get("1k"), "v");
}

TEST_F(ReclaimTest, TouchNeverRefreshesAnExpiredSession) {
  set("2a", "same", kNow - kLifetime - 5);
  ASSERT_EQ(store_.touch("2a", "same", 4, kNow, kOldestKept), 0);
  // Stored anew (a new record), not the expired one with its stamp moved.
  EXPECT_EQ(get_live("2a"), "same");
  EXPECT_EQ(figures().expired, 1);
  const SessionRecord* fresh = record_of("2a");
  ASSERT_EQ(store_.touch("2a", "same", 4, kNow + 1, kOldestKept), 0);
  EXPECT_EQ(record_of("2a"), fresh);  // a live one is refreshed in place
  EXPECT_EQ(fresh->stamp, kNow + 1);
}

TEST_F(ReclaimTest, StepsRemoveExpiredSessionsAndLeaveLiveOnes) {
  // Shard 3: expired sessions before and after a live one (the last one written with an older
  // stamp, as after a clock set back); one expired session in shard 4.
  set("3a", "x", kNow - 100);
  set("3b", "x", kNow - 90);
  set("3c", "x", kNow - 80);
  set("3live", "x", kNow);
  set("3late", "x", kNow - 200);
  set("4a", "x", kNow - 100);
  int64_t removed = 0;
  for (int32_t n = 0; n < kStripeCount; ++n)
    removed += expire_step(&store_, kOldestKept);
  EXPECT_EQ(removed, 5);
  for (const char* key : {"3a", "3b", "3c", "3late", "4a"})
    EXPECT_EQ(record_of(key), nullptr) << key;
  EXPECT_NE(record_of("3live"), nullptr);
  EXPECT_EQ(figures().expired, 5);
  for (int32_t n = 0; n < kStripeCount; ++n)
    EXPECT_EQ(expire_step(&store_, kOldestKept), 0);  // a quiet store: nothing to do
}

TEST_F(ReclaimTest, StepIsBoundedAndCatchesUpWhileSlicesComeBackFull) {
  constexpr int kExpired = 100'000;
  for (int n = 0; n < kExpired; ++n)
    set(hex_id(n), "x", kNow - 100);
  set("flive", "x", kNow);
  int steps = 0;
  int64_t most = 0, total = 0;
  while (figures().sessions > 1) {
    const int64_t removed = expire_step(&store_, kOldestKept);
    most = std::max(most, removed);
    total += removed;
    ++steps;
    ASSERT_LT(steps, 10'000);
  }
  EXPECT_EQ(total, kExpired);
  EXPECT_LE(most, int64_t{kSliceSessions} * kSlicesPerStep);
  EXPECT_LE(steps, kExpired / (kSliceSessions * kSlicesPerStep) + 2 * kStripeCount);
  EXPECT_NE(record_of("flive"), nullptr);
}

TEST_F(ReclaimTest, BytesFigureFollowsEveryOperation) {
  const int64_t empty = figures().bytes;
  EXPECT_EQ(empty, recount(store_));
  for (int n = 0; n < 3000; ++n)
    set(hex_id(n), std::string(static_cast<size_t>(n % 700), 'v'), kNow - n % 120);
  EXPECT_EQ(figures().bytes, recount(store_));
  EXPECT_GT(figures().bytes, empty + 3000 * 350);
  for (int n = 0; n < 3000; n += 3)
    set(hex_id(n), "short", kNow);  // replacing
  for (int n = 1; n < 3000; n += 3)
    store_.erase(hex_id(n).c_str());
  EXPECT_EQ(figures().bytes, recount(store_));
  expire_step(&store_, kOldestKept);
  expire_at(&store_, static_cast<int32_t>(kLifetime), kNow);
  EXPECT_EQ(figures().bytes, recount(store_));
  for (int n = 0; n < 3000; ++n)
    store_.erase(hex_id(n).c_str());
  EXPECT_EQ(figures().sessions, 0);
  EXPECT_EQ(figures().bytes, recount(store_));  // the grown bucket arrays stay counted
}

// A session of 1000 bytes takes session_bytes of it; a cap of eleven such sessions.
class CapTest : public ReclaimTest {
 protected:
  void SetUp() override {
    ReclaimTest::SetUp();
    SessionRecord* probe = new_record("012345678", 9, value_.data(), 1000, 0);
    one_ = session_bytes(probe);
    release_record(probe);
    base_ = figures().bytes;
    store_.set_max_bytes(base_ + 11 * one_ + one_ / 2);
  }
  bool within_cap() { return figures().bytes <= store_.max_bytes(); }

  std::string value_ = std::string(1000, 'd');
  int64_t one_ = 0, base_ = 0;
};

TEST_F(CapTest, EvictsTheOldestStampsFirstAndNeverTheSessionBeingWritten) {
  // Stamps out of id order, over several shards: eviction follows the stamps, not the ids.
  const int64_t stamps[10] = {50, 10, 90, 30, 70, 20, 80, 40, 60, 100};
  for (int n = 0; n < 10; ++n)
    ASSERT_EQ(put_capped(hex_id(n), value_, kNow - 55 + stamps[n] / 2), 0);  // all live
  EXPECT_EQ(figures().evicted, 0);
  ASSERT_TRUE(within_cap());
  // Expired sessions go before any eviction.
  ASSERT_EQ(put_capped("feedface", value_, kNow - kLifetime - 1), 0);  // written expired
  ASSERT_EQ(put_capped(hex_id(10), value_, kNow), 0);
  EXPECT_EQ(figures().expired, 1);
  EXPECT_EQ(figures().evicted, 0);
  EXPECT_EQ(record_of("feedface"), nullptr);
  // Now each new session evicts the oldest stamp left: 10, 20, 30, ... (ids 1, 5, 3, ...).
  const int oldest_first[] = {1, 5, 3, 7, 0};
  for (int n = 0; n < 5; ++n) {
    ASSERT_EQ(put_capped(hex_id(11 + n), value_, kNow), 0);
    EXPECT_EQ(record_of(hex_id(oldest_first[n])), nullptr) << n;
    EXPECT_TRUE(within_cap()) << n;
  }
  EXPECT_EQ(figures().evicted, 5);
  // Rewriting a stored session that grows: the oldest other session goes, never itself, even
  // when it is the oldest of all (id 8, stamp 60, is the oldest left after id 0).
  ASSERT_EQ(put_capped(hex_id(8), value_ + std::string(1000, '+'), kNow), 0);
  EXPECT_NE(record_of(hex_id(8)), nullptr);
  EXPECT_EQ(record_of(hex_id(4)), nullptr);  // stamp 70
  EXPECT_TRUE(within_cap());
}

// Sessions written within one second share a stamp. Eviction takes them from the shards whose
// fronts carry it in turn, never emptying one shard first, and never a newer stamp while one of
// them is left.
TEST_F(CapTest, SameStampEvictionSpreadsOverTheShards) {
  // Every shard's bucket array first, so that only sessions count against the cap below.
  store_.set_max_bytes(0);
  for (const char first : std::string("0123456789a")) {
    for (const char* rest : {"p", "q"})
      set(first + std::string(rest), "p");
    for (const char* rest : {"p", "q"})
      store_.erase((first + std::string(rest)).c_str());
  }
  store_.set_max_bytes(figures().bytes + 11 * one_ + one_ / 2);
  for (const char* first : {"0", "1", "2", "3", "4"}) {
    ASSERT_EQ(put_capped(std::string(first) + "a", value_, kNow - 1), 0);
    ASSERT_EQ(put_capped(std::string(first) + "b", value_, kNow - 1), 0);
  }
  ASSERT_EQ(put_capped("5a", value_, kNow - 1), 0);
  for (const char* id : {"6x", "7x", "8x", "9x", "ax"}) {
    ASSERT_EQ(put_capped(id, value_, kNow), 0);
    EXPECT_TRUE(within_cap()) << id;
  }
  EXPECT_EQ(figures().evicted, 5);
  int lost_both = 0, left_old = 0;
  for (const char* first : {"0", "1", "2", "3", "4", "5"}) {
    const bool a = record_of(std::string(first) + "a") != nullptr;
    const bool b = record_of(std::string(first) + "b") != nullptr;
    lost_both += !a && !b && first[0] != '5';
    left_old += a + b;
  }
  EXPECT_EQ(lost_both, 0);
  EXPECT_EQ(left_old, 6);
  for (const char* id : {"6x", "7x", "8x", "9x", "ax"})
    EXPECT_NE(record_of(id), nullptr) << id;
}

TEST_F(CapTest, AWriteThatCannotFitFailsAndTheEarlierValueStays) {
  ASSERT_EQ(put_capped("0only", "small", kNow), 0);
  for (int n = 0; n < 5; ++n)
    ASSERT_EQ(put_capped(hex_id(n + 1), value_, kNow), 0);
  const int64_t before = figures().sessions;
  // Too large to fit beside the tables even in an otherwise empty store: refused without
  // evicting anything.
  const int64_t room = store_.max_bytes() - base_;
  for (const int64_t size : {room, store_.max_bytes() + 1}) {
    EXPECT_EQ(put_capped("0only", std::string(static_cast<size_t>(size), 'x'), kNow), kStoreFull);
    EXPECT_EQ(get("0only"), "small");
    EXPECT_EQ(figures().sessions, before);
    EXPECT_EQ(figures().evicted, 0);
  }
}

TEST_F(CapTest, EvictionsPerWriteAreBounded) {
  store_.set_max_bytes(0);
  for (int n = 0; n < kMaxEvictionsPerPut + 100; ++n)
    set(hex_id(n), "s", kNow);  // tiny sessions
  const int64_t held = figures().bytes;
  store_.set_max_bytes(held);
  // Room for this write needs more evictions than one write may make (three quarters of the
  // bytes the tiny sessions hold: more than 256 of them).
  const int64_t sessions_held = held - store_.table_bytes();
  EXPECT_EQ(put_capped("fbig", std::string(static_cast<size_t>(sessions_held * 3 / 4), 'b'), kNow),
            kStoreFull);
  EXPECT_EQ(figures().evicted, kMaxEvictionsPerPut);
  EXPECT_EQ(figures().sessions, 100);
  EXPECT_EQ(record_of("fbig"), nullptr);
}

// Sessions filled in as the dump loader does (add_if_absent, in no order of stamps) are counted
// and expire like any other.
TEST_F(CapTest, LoadedSessionsAreCountedAndExpire) {
  const int64_t stamps[] = {kNow, kNow - 1000, kNow - 500};
  for (int n = 0; n < 3; ++n) {
    const std::string key = "5" + std::to_string(n);
    ASSERT_EQ(store_.add_if_absent(new_record(key.data(), 2, value_.data(), 1000, stamps[n])),
              AddResult::kAdded);
  }
  EXPECT_EQ(settle_after_load(&store_), 0);
  EXPECT_EQ(figures().bytes, recount(store_));
  EXPECT_EQ(figures().sessions, 3);
  int64_t removed = 0;
  for (int32_t n = 0; n < kStripeCount; ++n)
    removed += expire_step(&store_, kOldestKept);
  EXPECT_EQ(removed, 2);
  EXPECT_NE(record_of("50"), nullptr);
  EXPECT_EQ(figures().bytes, recount(store_));
}

// A dump that holds more than the cap: the load takes it whole, the settling evicts down to the
// cap, the sessions written longest ago first.
TEST_F(CapTest, SettleAfterLoadEvictsDownToTheCap) {
  for (int n = 0; n < 20; ++n) {
    const std::string key = hex_id(n);
    ASSERT_EQ(store_.add_if_absent(new_record(key.data(), static_cast<uint32_t>(key.size()),
                                              value_.data(), 1000, kNow - 100 + n)),
              AddResult::kAdded);
  }
  ASSERT_FALSE(within_cap());
  const int64_t evicted = settle_after_load(&store_);
  EXPECT_TRUE(within_cap());
  EXPECT_EQ(evicted, figures().evicted);
  EXPECT_EQ(figures().sessions + evicted, 20);
  for (int n = 0; n < 20; ++n)
    EXPECT_EQ(record_of(hex_id(n)) != nullptr, n >= evicted) << n;
}

// Writers under a cap, readers, expiry steps and full sweeps, all at once (run under TSan): no
// race, the running byte count agrees with a recount at the end, and the cap holds to within
// one session per writer once they are done.
TEST_F(ReclaimTest, CapAndExpiryUnderConcurrentWriters) {
  constexpr int kWriters = 8, kWrites = 4000;
  const int64_t one = 64 + 512 + 128;  // generous for one session of up to 512 bytes
  store_.set_max_bytes(figures().bytes + 400 * one);
  TestThreads writers;
  TestThreads readers;
  for (int t = 0; t < kWriters; ++t) {
    writers.start([&, t] {
      for (int n = 0; n < kWrites && !writers.stopping(); ++n) {
        const std::string key = hex_id(t * kWrites + n);
        const std::string value(static_cast<size_t>(64 + (n * 37) % 448), 'w');
        const int64_t stamp = kNow - (n % 5 == 0 ? kLifetime + 10 : 0);
        const int rc = store_.put(key.c_str(), value.data(), static_cast<int32_t>(value.size()),
                                  stamp, kOldestKept);
        EXPECT_TRUE(rc == 0 || rc == kStoreFull);
        expire_step(&store_, kOldestKept);
        if (n % 3 == 0)
          store_.touch(key.c_str(), value.data(), static_cast<int32_t>(value.size()), kNow,
                       kOldestKept);
      }
    });
  }
  readers.start([&] {
    while (!readers.stopping()) {
      const StoreFigures f = store_.read_figures();
      get_live(hex_id(static_cast<int>(f.sessions % (kWriters * kWrites))));
      expire_at(&store_, static_cast<int32_t>(kLifetime), kNow);
    }
  });
  writers.join();
  readers.stop();
  readers.join();
  EXPECT_EQ(figures().bytes, recount(store_));
  EXPECT_LE(figures().bytes, store_.max_bytes() + kWriters * one);
  EXPECT_GT(figures().evicted, 0);
}

// Writers racing at the cap, each adding sessions of one size to a store that always holds
// hundreds it could evict. A writer that finds room, or makes it, keeps it, although another
// writer may fill that room again before it stores its session (the cap holds exactly for one
// writer at a time): refusals stay rare (a few in ten thousand here; one write in twenty on two
// cores, and one in eight on more, when a writer looked again after making room).
TEST_F(ReclaimTest, WritersRacingAtTheCapAreRarelyRefusedWhileSessionsCanBeEvicted) {
  constexpr int kWriters = 8, kWrites = 5000;
  const std::string value(200, 'r');
  SessionRecord* probe = new_record("012345678", 9, value.data(), 200, 0);
  const int64_t one = session_bytes(probe);
  release_record(probe);
  // Every table grown first, so that the cap leaves room for 500 sessions beside them.
  for (int n = 0; n < 2000; ++n)
    set(hex_id(n), value, kNow);
  store_.set_max_bytes(store_.table_bytes() + 500 * one);
  std::atomic<int> refused{0};
  TestThreads writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.start([&, t] {
      for (int n = 0; n < kWrites && !writers.stopping(); ++n) {
        const std::string key = hex_id(100000 + t * kWrites + n);
        if (store_.put(key.c_str(), value.data(), static_cast<int32_t>(value.size()), kNow,
                       kOldestKept) == kStoreFull)
          refused.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  writers.join();
  EXPECT_LT(refused.load(), kWriters * kWrites / 100);
  EXPECT_GT(figures().evicted, 0);
  EXPECT_LE(figures().bytes, store_.max_bytes() + kWriters * one);
}

}  // namespace
}  // namespace tallowcask
