// The service under Persistence::kJournal, as the PHP 8.2 extension runs it: nothing is read at
// start-up, the first session call fills the store, every change reaches the journal without a
// stop, and a process that never served a session leaves the files alone.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "dump/session_dump.h"
#include "service/session_service.h"
#include "tests/store/counting_allocator.h"
#include "tests/support/temp_dir.h"

namespace tallowcask::testing {
namespace {

SessionId id(const std::string& text) {
  return {text.c_str(), text.size()};
}

// Two services in one test process stand for two processes: each appends as a writer of its
// own, as each process does under its own id.
JournalOptions as_writer(uint32_t writer) {
  JournalOptions options;
  options.writer = writer;
  options.follow_interval_us = 0;
  return options;
}

ServiceOptions journaled() {
  ServiceOptions options;
  options.persistence = Persistence::kJournal;
  return options;
}

class JournaledServiceTest : public TempDirTest {
 protected:
  void TearDown() override { EXPECT_EQ(memory_.live_blocks(), 0); }

  std::optional<std::string> get(SessionService& service, const std::string& key) {
    char* bytes = nullptr;
    int32_t length = 0;
    if (service.read(id(key), memory_.allocator(), &bytes, &length) != Outcome::kDone)
      return std::nullopt;
    std::string value(bytes, static_cast<size_t>(length));
    memory_.free(bytes);
    return value;
  }
  // Written now, as by a request that starts now.
  static Outcome set(SessionService& service, const std::string& key, const std::string& value) {
    return service.write(id(key), value.data(), value.size(),
                         static_cast<double>(std::time(nullptr)));
  }

  const std::string dump_ = path("sessions.dump");
  CountingAllocator memory_;
};

TEST_F(JournaledServiceTest, StartReadsNothingAndTheFirstCallFills) {
  {
    SessionService seed;
    ASSERT_EQ(seed.start(dump_.c_str()), 0);
    ASSERT_EQ(set(seed, "a1", "from the dump"), Outcome::kDone);
    ASSERT_EQ(seed.stop(), 0);
  }
  SessionService service(journaled());
  ASSERT_EQ(service.start(dump_.c_str()), 0);
  EXPECT_EQ(service.store()->read_figures().sessions, 0) << "start-up loads nothing";
  EXPECT_FALSE(service.journal()->filled());
  EXPECT_EQ(get(service, "a1"), "from the dump");
  EXPECT_TRUE(service.journal()->filled());
}

TEST_F(JournaledServiceTest, AProcessThatServesNoSessionTouchesNoFile) {
  SessionService service(journaled());
  ASSERT_EQ(service.start(dump_.c_str()), 0);
  ASSERT_EQ(service.stop(), 0);
  EXPECT_EQ(listing(), "");
  // Reading is a session use, but changes nothing: still nothing written.
  ASSERT_EQ(service.start(dump_.c_str()), 0);
  EXPECT_EQ(get(service, "a1"), "");
  ASSERT_EQ(service.stop(), 0);
  EXPECT_EQ(listing(), "");
}

TEST_F(JournaledServiceTest, ChangesSurviveWithoutAStopAndDestroysStayDestroyed) {
  SessionService first(journaled());
  ASSERT_EQ(first.start(dump_.c_str(), as_writer(1)), 0);
  ASSERT_EQ(set(first, "a1", "kept"), Outcome::kDone);
  ASSERT_EQ(set(first, "b2", "logged out"), Outcome::kDone);
  ASSERT_EQ(first.destroy(id("b2")), Outcome::kDone);
  ASSERT_EQ(first.touch(id("a1"), "kept", 4, static_cast<double>(std::time(nullptr) + 5)),
            Outcome::kDone);
  // No stop: as after a crash, once the writer has had its moment.
  first.journal()->drain();
  SessionService second(journaled());
  ASSERT_EQ(second.start(dump_.c_str(), as_writer(2)), 0);
  EXPECT_EQ(get(second, "a1"), "kept");
  EXPECT_EQ(get(second, "b2"), "");
  EXPECT_FALSE(std::filesystem::exists(dump_)) << "no dump is written at shutdown";
  // And each follows the other's changes before a read.
  ASSERT_EQ(set(second, "c3", "from the second"), Outcome::kDone);
  second.journal()->drain();
  EXPECT_EQ(get(first, "c3"), "from the second");
  EXPECT_TRUE(first.validate(id("c3")));
}

TEST_F(JournaledServiceTest, GcIsJournaled) {
  SessionService first(journaled());
  ASSERT_EQ(first.start(dump_.c_str()), 0);
  ASSERT_EQ(first.write(id("a1"), "old", 3, 1000.0), Outcome::kDone);
  ASSERT_EQ(set(first, "b2", "new"), Outcome::kDone);
  EXPECT_EQ(first.gc(1440), 1);
  first.stop();
  SessionService second(journaled());
  ASSERT_EQ(second.start(dump_.c_str()), 0);
  EXPECT_FALSE(second.validate(id("a1")));
  EXPECT_TRUE(second.validate(id("b2")));
}

#if !defined(_WIN32)
// A log-out the journal cannot make durable is not answered as done: the session is gone from
// the store all the same, and the destroy says kNotDurable within the journal's wait.
TEST_F(JournaledServiceTest, ADestroyThatCannotBeMadeDurableIsNotDone) {
  {
    std::ofstream planted(dump_ + ".journal");
    planted << "not a journal";
  }
  std::filesystem::permissions(dump_ + ".journal", std::filesystem::perms::group_write,
                               std::filesystem::perm_options::add);  // refused, never replaced
  JournalOptions options;
  options.durable_wait_ms = 200;
  SessionService service(journaled());
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(service.start(dump_.c_str(), options), 0);
  EXPECT_EQ(set(service, "s1", "secret"), Outcome::kDone);
  EXPECT_EQ(service.destroy(id("s1")), Outcome::kNotDurable);
  EXPECT_EQ(get(service, "s1"), std::optional<std::string>(""));
  service.stop();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tallowcask: "), std::string::npos) << err;
}
#endif

#if !defined(_WIN32)
// A save folder others may write (the sticky bit included) would let another local user plant
// or hold the files beside the dump: start-up refuses it, says so, and keeps nothing there. A
// folder only its owner may write is used.
TEST_F(JournaledServiceTest, ASaveFolderOthersMayWriteIsRefusedAtStartUp) {
  struct Mode {
    std::filesystem::perms perms;
    const char* shown;  // as the message gives it; null: the folder is used
  };
  using std::filesystem::perms;
  const Mode modes[] = {{perms::all, "mode 0777"},
                        {perms::all | perms::sticky_bit, "mode 1777"},
                        {perms::owner_all | perms::group_all, "mode 0770"},
                        {perms::owner_all | perms::group_read | perms::group_exec, nullptr},
                        {perms::owner_all, nullptr}};
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.shown != nullptr ? mode.shown : "private");
    const std::filesystem::path folder = dir_ / "save";
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(folder, mode.perms);
    const std::string dump = (folder / "sessions.dump").string();
    ::testing::internal::CaptureStderr();
    {
      SessionService service(journaled());
      ASSERT_EQ(service.start(dump.c_str()), 0);
      EXPECT_EQ(set(service, "s1", "kept?"), Outcome::kDone);
      service.stop();
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (mode.shown != nullptr) {
      EXPECT_NE(err.find("tallowcask: the folder of tallowcask.save_path " + dump +
                         " may be written by other users (" + mode.shown +
                         "): any of them could plant or hold the files kept beside the dump"),
                std::string::npos)
          << err;
      EXPECT_TRUE(std::filesystem::is_empty(folder)) << "files kept in a shared folder";
    } else {
      EXPECT_EQ(err, "");
      EXPECT_TRUE(std::filesystem::exists(dump + ".journal"));
    }
    std::filesystem::remove_all(folder);
  }
}
#endif

}  // namespace
}  // namespace tallowcask::testing
