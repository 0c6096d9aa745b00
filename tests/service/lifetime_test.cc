// The service's lifetime policy and limits: under Lifetimes::kEnforced an expired session is
// absent to every call and reclaimed by reads; under kOnlyByGc (the PHP 5.6-style host) only gc
// removes it. Limits turn into their own outcomes, the earlier value staying.
#include <gtest/gtest.h>

#include <filesystem>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "service/session_service.h"
#include "tests/service/test_clock.h"
#include "tests/store/counting_allocator.h"
#include "tests/support/temp_dir.h"

namespace tallowcask::testing {
namespace {

SessionId id(const std::string& text) {
  return {text.c_str(), text.size()};
}

class LifetimeTest : public ::testing::Test {
 protected:
  ServiceOptions options(Lifetimes lifetimes) {
    ServiceOptions o;
    o.clock = clock_.clock();
    o.stamp_from = StampFrom::kClock;
    o.lifetimes = lifetimes;
    return o;
  }
  std::optional<std::string> get(SessionService& service, const std::string& key,
                                 int64_t lifetime) {
    char* bytes = nullptr;
    int32_t length = 0;
    if (service.read(id(key), memory_.allocator(), &bytes, &length, lifetime) != Outcome::kDone)
      return std::nullopt;
    std::string value(bytes, static_cast<size_t>(length));
    memory_.free(bytes);
    return value;
  }
  Outcome set(SessionService& service, const std::string& key, const std::string& value) {
    return service.write(id(key), value.data(), value.size(), 0.0, 100);
  }
  void TearDown() override { EXPECT_EQ(memory_.live_blocks(), 0); }

  TestClock clock_;
  CountingAllocator memory_;
};

TEST_F(LifetimeTest, EnforcedLifetimesMakeExpiredSessionsAbsent) {
  SessionService service(options(Lifetimes::kEnforced));
  ASSERT_EQ(service.start(nullptr), 0);
  ASSERT_EQ(set(service, "0a", "v"), Outcome::kDone);
  ASSERT_EQ(set(service, "0b", "same"), Outcome::kDone);
  ASSERT_EQ(set(service, "0c", "v"), Outcome::kDone);
  clock_.now += 100;
  EXPECT_EQ(get(service, "0a", 100), "v");  // exactly the lifetime: live
  EXPECT_TRUE(service.validate(id("0c"), 100));
  clock_.now += 1;
  EXPECT_EQ(get(service, "0a", 100), "");  // reads empty
  EXPECT_FALSE(service.validate(id("0c"), 100));
  EXPECT_EQ(service.touch(id("0b"), "same", 4, 0.0, 100), Outcome::kDone);
  EXPECT_EQ(service.figures().store.expired, 3);
  EXPECT_EQ(get(service, "0b", 100), "same");  // stored anew by the touch, with a new stamp
  EXPECT_EQ(get(service, "0c", kAnyAge), "");  // removed when found expired
  EXPECT_EQ(service.gc(100), 0);
}

TEST_F(LifetimeTest, OnlyGcRemovesUnderTheOtherHostsPolicy) {
  SessionService service(options(Lifetimes::kOnlyByGc));
  ASSERT_EQ(service.start(nullptr), 0);
  ASSERT_EQ(set(service, "0a", "v"), Outcome::kDone);
  clock_.now += 1000;
  EXPECT_EQ(get(service, "0a", 100), "v");
  EXPECT_TRUE(service.validate(id("0a"), 100));
  EXPECT_EQ(service.figures().store.expired, 0);
  EXPECT_EQ(service.gc(100), 1);
  EXPECT_EQ(service.figures().store.expired, 1);
}

// Each read of one script's process takes its own step: a few hundred of them reclaim the lot.
TEST_F(LifetimeTest, ReadsReclaimExpiredSessionsOfOtherIdsInSteps) {
  ServiceOptions o = options(Lifetimes::kEnforced);
  o.reclaiming = Reclaiming::kOnRequests;
  SessionService service(o);
  ASSERT_EQ(service.start(nullptr), 0);
  for (int n = 0; n < 2000; ++n)
    ASSERT_EQ(set(service, "0123456789abcdef"[n % 16] + std::to_string(n), "x"), Outcome::kDone);
  clock_.now += 101;
  for (int n = 0; n < 200 && service.figures().store.sessions > 0; ++n)
    get(service, "fresh", 100);
  EXPECT_EQ(service.figures().store.sessions, 0);
  EXPECT_EQ(service.figures().store.expired, 2000);
  EXPECT_FALSE(service.reclaimer().running());
}

// Under the shared store reads take steps of its expiry, at most one a few milliseconds in a
// process, until every expired session is gone; what they removed is journaled, so a start
// after a boot does not bring it back.
TEST_F(LifetimeTest, ReadsOfTheSharedStoreRemoveEveryExpiredSessionForGood) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no store shared between processes";
#endif
  TempDir dir;
  const std::string dump = (dir.path() / "sessions.dump").string();
  ServiceOptions o = options(Lifetimes::kEnforced);
  o.persistence = Persistence::kShared;
  {
    SessionService service(o);
    ASSERT_EQ(service.start(dump.c_str()), 0);
    for (int n = 0; n < 2000; ++n)
      ASSERT_EQ(set(service, "0123456789abcdef"[n % 16] + std::to_string(n), "x"), Outcome::kDone);
    ASSERT_EQ(set(service, "0young", "y"), Outcome::kDone);
    clock_.now += 101;
    ASSERT_EQ(set(service, "1young", "y"), Outcome::kDone);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (service.figures().store.expired < 2001 && std::chrono::steady_clock::now() < deadline) {
      get(service, "fresh", 100);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(service.figures().store.expired, 2001);
    EXPECT_EQ(service.figures().store.sessions, 1);
    EXPECT_EQ(service.stop(), 0);
  }
  std::filesystem::remove(dump + ".store");  // as a boot leaves it
  SessionService restarted(o);
  ASSERT_EQ(restarted.start(dump.c_str()), 0);
  EXPECT_EQ(get(restarted, "1young", kAnyAge), "y");
  EXPECT_EQ(get(restarted, "7", kAnyAge), "");
  EXPECT_EQ(restarted.figures().store.sessions, 1);
}

TEST_F(LifetimeTest, LimitsRefuseAndKeepTheEarlierValue) {
  SessionService service(options(Lifetimes::kEnforced));
  service.set_limits({0, 10});
  ASSERT_EQ(service.start(nullptr), 0);
  ASSERT_EQ(set(service, "0a", "small"), Outcome::kDone);
  EXPECT_EQ(set(service, "0a", "eleven byte"), Outcome::kOverSessionLimit);
  EXPECT_EQ(service.touch(id("0a"), "eleven byte", 11, 0.0, 100), Outcome::kOverSessionLimit);
  EXPECT_EQ(get(service, "0a", 100), "small");
  service.set_limits({service.figures().store.bytes + 10, 0});
  EXPECT_EQ(set(service, "0a", std::string(5000, 'b')), Outcome::kStoreFull);
  EXPECT_EQ(get(service, "0a", 100), "small");
}

}  // namespace
}  // namespace tallowcask::testing
