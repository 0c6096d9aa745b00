/*
 * Checks that a sweep removes a session only when its stamp is below now minus the lifetime, and
 * that its return value counts the removals. Each test stores sessions with chosen stamps, sweeps
 * once per setup, then reads keys or shard sizes back to see what survived. All but the last test
 * pass a fixed time, so their boundaries are exact to the second.
 */
#include "store/expire.h"

#include <gtest/gtest.h>

#include <string>

#include "store_fixture.h"

namespace tallowcask {
namespace {

using testing::StoreTest;

constexpr int64_t kNow = 1'700'000'000;

class ExpireTest : public StoreTest {
 protected:
  int64_t sweep(int32_t lifetime, int64_t now = kNow) { return expire_at(&store_, lifetime, now); }
};

TEST_F(ExpireTest, LifetimeBoundaries) {
  const struct {
    const char* what;
    int64_t age;  // now - stamp
    int32_t lifetime;
    bool removed;
  } cases[] = {
      {"age equal to lifetime stays", 60, 60, false},
      {"one second older goes", 61, 60, true},
      {"lifetime 0 keeps the current second", 0, 0, false},
      {"lifetime 0 removes one second old", 1, 0, true},
      {"future stamp stays", -3600, 60, false},
      {"future stamp goes once passed by more than lifetime", -3600, -3601, true},
      {"negative lifetime removes up to now + m", -10, -11, true},
      {"negative lifetime keeps from now + m", -11, -11, false},
      {"very old stamp does not overflow", kNow + 1'000'000, 60, true},
  };
  // Every case reuses one key, so a survivor is overwritten by the next case and the count stays 0
  // or 1. Age -3600 with lifetime -3601 puts the stamp at now + 3600, below the cutoff of now +
  // 3601, so it goes.
  for (const auto& c : cases) {
    set("0k", "v", kNow - c.age);
    EXPECT_EQ(sweep(c.lifetime), c.removed ? 1 : 0) << c.what;
    EXPECT_EQ(get("0k").has_value(), !c.removed) << c.what;
  }
}

TEST_F(ExpireTest, RemovesOnlyExpiredSessionsInEveryShard) {
  // The sixteen hex digits reach one shard each; X, z and - join f in shard 15.
  const std::string firsts = "0123456789abcdefXz-";
  for (char c : firsts) {
    set(std::string(1, c) + "old", "o", kNow - 100);
    set(std::string(1, c) + "new", "n", kNow - 10);
  }
  EXPECT_EQ(sweep(50), static_cast<int64_t>(firsts.size()));
  for (char c : firsts) {
    EXPECT_EQ(get(std::string(1, c) + "old"), std::nullopt) << c;
    EXPECT_EQ(get(std::string(1, c) + "new"), "n") << c;
  }
}

// Far more expired sessions in one shard than one pass's list holds, interleaved with ones that
// stay, and a few in the next shard: every expired one goes, every other stays.
TEST_F(ExpireTest, RemovesThousandsInOneShardOverSeveralPasses) {
  // append, not "a" + std::to_string(): GCC 12 warns falsely (-Wrestrict) on that at -O3.
  for (int n = 0; n < 5000; ++n)
    set(std::string("a").append(std::to_string(n)), "x", n % 5 == 0 ? kNow : kNow - 1000);
  for (int n = 0; n < 10; ++n)
    set(std::string("b").append(std::to_string(n)), "x", kNow - 1000);
  // Multiples of 5 are current, so 1000 of the 5000 stay.
  EXPECT_EQ(sweep(60), 4000 + 10);
  EXPECT_EQ(testing::shard_size(store_, 10), 1000u);
  EXPECT_EQ(testing::shard_size(store_, 11), 0u);
  for (int n = 0; n < 5000; n += 5)
    ASSERT_EQ(get(std::string("a").append(std::to_string(n))), "x");
}

TEST_F(ExpireTest, ReadsDoNotRefreshTheStamp) {
  set("r", "v", kNow - 100);
  for (int n = 0; n < 3; ++n)
    EXPECT_EQ(get("r"), "v");
  // The stamp is still 100 seconds old after three reads, past the lifetime of 60.
  EXPECT_EQ(sweep(60), 1);
  EXPECT_EQ(get("r"), std::nullopt);
}

TEST_F(ExpireTest, ClockDrivenSweepUsesTheCurrentTime) {
  set("c", "v", 0);          // 1970: long expired
  set("d", "v", INT64_MAX);  // far future
  // No time is passed here, so the stamps sit at extremes that hold whatever the real clock says.
  EXPECT_EQ(expire(&store_, 3600), 1);
  EXPECT_EQ(get("d"), "v");
}

}  // namespace
}  // namespace tallowcask
