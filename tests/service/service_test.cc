// The session service as both modules use it: each session call under the options of either
// host, the clock the sweep reads, and start and stop with a dump file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "service/session_service.h"
#include "tests/service/test_clock.h"
#include "tests/store/counting_allocator.h"
#include "tests/support/temp_dir.h"

namespace tallowcask::testing {
namespace {

constexpr int64_t kNow = kTestNow;

// The two hosts' choices.
ServiceOptions php8_options(TestClock& clock) {
  ServiceOptions options;
  options.clock = clock.clock();
  return options;
}

ServiceOptions php56_options(TestClock& clock) {
  return {IdRules::kAnyKey,         MissingSession::kFails, StampFrom::kRequestStart, clock.clock(),
          Persistence::kDumpAtStop, Lifetimes::kOnlyByGc,
          /*check_dump_path=*/false};
}

SessionId id(const std::string& text) {
  return {text.c_str(), text.size()};
}

class ServiceTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(memory_.live_blocks(), 0) << "request memory leaked"; }

  // The session's bytes, or nothing when the read did not succeed (outcome in *outcome).
  std::optional<std::string> get(SessionService& service, const std::string& key,
                                 Outcome* outcome = nullptr) {
    char* bytes = nullptr;
    int32_t length = -7;
    const Outcome got = service.read(id(key), memory_.allocator(), &bytes, &length);
    if (outcome != nullptr)
      *outcome = got;
    if (got != Outcome::kDone) {
      EXPECT_EQ(bytes, nullptr) << "outputs untouched";
      EXPECT_EQ(length, -7);
      return std::nullopt;
    }
    std::string value(bytes, static_cast<size_t>(length));
    memory_.free(bytes);
    return value;
  }

  Outcome set(SessionService& service, const std::string& key, const std::string& value,
              double request_time = kNow) {
    return service.write(id(key), value.data(), value.size(), request_time);
  }

  int64_t gc(SessionService& service, int64_t lifetime) { return service.gc(lifetime); }

  // A fresh dump path for this test in a folder of its own (a shared one such as /tmp is
  // refused as a save folder), removed afterwards.
  std::string dump_path() {
    if (folder_ == nullptr)
      folder_ = std::make_unique<testing::TempDir>();
    path_ = folder_->path() / "sessions.dump";
    std::filesystem::remove(path_);
    return path_.string();
  }

  TestClock clock_;
  CountingAllocator memory_;
  std::unique_ptr<testing::TempDir> folder_;
  std::filesystem::path path_;
};

TEST_F(ServiceTest, MissingSessionFailsOrReadsEmptyAsTheOptionSays) {
  SessionService php56(php56_options(clock_)), php8(php8_options(clock_));
  ASSERT_EQ(php56.start(nullptr), 0);
  ASSERT_EQ(php8.start(""), 0);
  Outcome outcome;
  EXPECT_EQ(get(php56, "f00d", &outcome), std::nullopt);
  EXPECT_EQ(outcome, Outcome::kNotStored);
  EXPECT_EQ(result_code(outcome), -1);
  EXPECT_EQ(get(php8, "f00d", &outcome), "");
  EXPECT_EQ(outcome, Outcome::kDone);
  EXPECT_FALSE(php8.validate(id("f00d"))) << "reading a missing id stores nothing";
}

TEST_F(ServiceTest, WriteReadTouchDestroyRoundTrip) {
  SessionService service(php8_options(clock_));
  ASSERT_EQ(service.start(nullptr), 0);
  const std::string binary("a|s:1:\"\0x\";", 12);
  EXPECT_EQ(set(service, "0abc", binary), Outcome::kDone);
  EXPECT_EQ(get(service, "0abc"), binary);
  EXPECT_TRUE(service.validate(id("0abc")));
  EXPECT_EQ(service.touch(id("0abc"), "other", 5, kNow), Outcome::kDone);
  EXPECT_EQ(get(service, "0abc"), "other");
  EXPECT_EQ(set(service, "0abc", ""), Outcome::kDone);
  EXPECT_EQ(get(service, "0abc"), "");
  EXPECT_EQ(service.destroy(id("0abc")), Outcome::kDone);
  EXPECT_EQ(service.destroy(id("0abc")), Outcome::kDone);
  EXPECT_FALSE(service.validate(id("0abc")));
}

// Under PHP's rules nothing a client sends outside them reaches the store; the PHP 5.6-style
// host's module stores whatever key it is given.
TEST_F(ServiceTest, IdRulesDecideBeforeAnythingIsStored) {
  SessionService php8(php8_options(clock_)), php56(php56_options(clock_));
  ASSERT_EQ(php8.start(nullptr), 0);
  ASSERT_EQ(php56.start(nullptr), 0);
  const std::string refused[] = {"", std::string(257, 'a'), std::string("ab\0c", 4), "a b"};
  for (const std::string& key : refused) {
    Outcome outcome;
    EXPECT_EQ(get(php8, key, &outcome), std::nullopt);
    EXPECT_EQ(outcome, Outcome::kInvalidId);
    EXPECT_EQ(set(php8, key, "v"), Outcome::kInvalidId);
    EXPECT_EQ(php8.touch(id(key), "v", 1, kNow), Outcome::kInvalidId);
    EXPECT_EQ(php8.destroy(id(key)), Outcome::kDone);
    EXPECT_FALSE(php8.validate(id(key)));
  }
  EXPECT_EQ(gc(php8, std::numeric_limits<int32_t>::min()), 0) << "the store stayed empty";
  // "ab" written under the NUL-carrying id would have been the session "ab".
  EXPECT_EQ(get(php8, "ab"), "");
  for (const std::string& key : {std::string(), std::string(257, 'a'), std::string("a b")}) {
    EXPECT_EQ(set(php56, key, "v"), Outcome::kDone) << key.size();
    EXPECT_EQ(get(php56, key), "v");
  }
}

// The session lock is taken under the same id rules: an id they refuse locks nothing; the lock of
// an id is the lock of that exact id.
TEST_F(ServiceTest, LocksSessionsByIdUnderTheIdRules) {
  SessionService service(php8_options(clock_));
  ASSERT_EQ(service.start(nullptr), 0);
  SessionLock* held = nullptr;
  for (const std::string& key : {std::string(), std::string(257, 'a'), std::string("ab\0c", 4)}) {
    EXPECT_EQ(service.lock(id(key), 0, &held), Outcome::kInvalidId) << key.size();
    EXPECT_EQ(held, nullptr);
  }
  ASSERT_EQ(service.lock(id("abc"), 0, &held), Outcome::kDone);
  EXPECT_TRUE(SessionService::holds(held, id("abc")));
  EXPECT_FALSE(SessionService::holds(held, id("abcd")));
  SessionLock* other = nullptr;
  EXPECT_EQ(service.lock(id("abc"), 1, &other), Outcome::kLockTimedOut);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(service.lock(id("abd"), 0, &other), Outcome::kDone);
  EXPECT_EQ(service.locks().entries(), 2u);
  service.unlock(other);
  service.unlock(held);
  EXPECT_EQ(service.locks().entries(), 0u);
}

TEST_F(ServiceTest, ValueLongerThanASessionHoldsIsRefusedUnread) {
  SessionService service(php8_options(clock_));
  ASSERT_EQ(service.start(nullptr), 0);
  const char byte = 'x';
  const size_t too_long = size_t{1} << 31;  // never read: refused on its length
  EXPECT_EQ(service.write(id("big"), &byte, too_long, kNow), Outcome::kTooLarge);
  EXPECT_EQ(service.touch(id("big"), &byte, too_long, kNow), Outcome::kTooLarge);
  EXPECT_FALSE(service.validate(id("big")));
}

// A write is stamped with its request's start, truncated; the sweep compares with the service's
// clock, so ages are exact whatever the system's clock says.
TEST_F(ServiceTest, GcComparesRequestStartStampsWithTheServiceClock) {
  SessionService service(php8_options(clock_));
  ASSERT_EQ(service.start(nullptr), 0);
  set(service, "a-old", "1", kNow - 120);
  set(service, "b-truncated", "2", kNow - 60.9);  // stamp kNow - 61
  set(service, "c-exactly-60", "3", kNow - 60);
  set(service, "d-recent", "4", kNow - 10);
  set(service, "e-far-future", "5", 1e300);
  set(service, "f-not-a-number", "6", std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(gc(service, 60), 3);
  for (const char* gone : {"a-old", "b-truncated", "f-not-a-number"})
    EXPECT_FALSE(service.validate(id(gone))) << gone;
  for (const char* kept : {"c-exactly-60", "d-recent", "e-far-future"})
    EXPECT_TRUE(service.validate(id(kept))) << kept;
  clock_.now = kNow + 1;
  EXPECT_EQ(gc(service, 60), 1) << "one second older: c-exactly-60";
}

TEST_F(ServiceTest, TouchRefreshesTheStamp) {
  SessionService service(php8_options(clock_));
  ASSERT_EQ(service.start(nullptr), 0);
  set(service, "t1", "same", kNow - 100);
  EXPECT_EQ(service.touch(id("t1"), "same", 4, kNow), Outcome::kDone);
  EXPECT_EQ(gc(service, 60), 0);
  EXPECT_EQ(get(service, "t1"), "same");
}

TEST_F(ServiceTest, StampFromTheClockIgnoresTheRequestStart) {
  ServiceOptions options = php8_options(clock_);
  options.stamp_from = StampFrom::kClock;
  SessionService service(options);
  ASSERT_EQ(service.start(nullptr), 0);
  set(service, "k1", "v", kNow - 1000);
  EXPECT_EQ(gc(service, 60), 0);
  clock_.now = kNow + 61;
  EXPECT_EQ(gc(service, 60), 1);
}

// Clamped, not cut to their low 32 bits (which would make INT64_MAX -1 and INT64_MIN 0).
TEST_F(ServiceTest, LifetimesBeyond32BitsAreClamped) {
  SessionService service(php8_options(clock_));
  ASSERT_EQ(service.start(nullptr), 0);
  set(service, "ancient", "v", -1e300);
  set(service, "recent", "v", kNow);
  EXPECT_EQ(gc(service, std::numeric_limits<int64_t>::max()), 1);
  EXPECT_TRUE(service.validate(id("recent")));
  EXPECT_EQ(gc(service, std::numeric_limits<int64_t>::min()), 1);
  EXPECT_FALSE(service.validate(id("recent")));
}

TEST_F(ServiceTest, StopSavesWhatStartLoadsAndARestartKeepsTheStore) {
  std::string path = dump_path();
  {
    SessionService first(php8_options(clock_));
    ASSERT_EQ(first.start(path.c_str()), 0);
    path.assign(path.size(), 'x');  // the service keeps its own copy of the path
    set(first, "s1", "saved", kNow - 5);
    ASSERT_EQ(first.stop(), 0);
    path = first.dump_path();
    // A start after a stop in the same process keeps the store and loads nothing: no
    // "Invalid session file" over the record already held.
    set(first, "s2", "after the save");
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(first.start(path.c_str()), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(get(first, "s2"), "after the save");
  }
  SessionService next(php8_options(clock_));
  ASSERT_EQ(next.start(path.c_str()), 0);
  EXPECT_EQ(get(next, "s1"), "saved");
  EXPECT_EQ(get(next, "s2"), "") << "written after the save";
  clock_.now = kNow + 56;
  EXPECT_EQ(gc(next, 60), 1) << "the stamp came back from the dump";
}

// A relative path is resolved against the current folder at start-up; a folder that has no
// name any more (removed under the server) keeps the path as given instead of failing the start.
TEST_F(ServiceTest, RelativePathStartsWhenTheCurrentFolderIsGone) {
  const std::filesystem::path home = std::filesystem::current_path();
  const std::filesystem::path gone = std::filesystem::path(dump_path() + ".cwd");
  std::filesystem::create_directory(gone);
  std::filesystem::current_path(gone);
  std::error_code removed;
  std::filesystem::remove(gone, removed);
  if (removed || std::filesystem::exists(gone)) {
    std::filesystem::current_path(home);
    std::filesystem::remove(gone, removed);
    GTEST_SKIP() << "this system does not remove a process's current folder";
  }
  SessionService service(php56_options(clock_));
  ::testing::internal::CaptureStderr();
  const int started = service.start("sessions.dump");
  const std::string said = ::testing::internal::GetCapturedStderr();
  std::filesystem::current_path(home);
  EXPECT_EQ(started, 0);
  EXPECT_EQ(said, "");
  ASSERT_NE(service.dump_path(), nullptr);
  const std::string kept = service.dump_path();
  EXPECT_EQ(kept.rfind("sessions.dump"), kept.size() - 13) << kept;
}

TEST_F(ServiceTest, NoDumpPathMeansNothingSaved) {
  SessionService service(php8_options(clock_));
  ASSERT_EQ(service.start(""), 0);
  EXPECT_EQ(service.dump_path(), nullptr);
  set(service, "m1", "v");
  EXPECT_EQ(service.stop(), 0);
}

}  // namespace
}  // namespace tallowcask::testing
