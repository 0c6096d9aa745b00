// The service under Persistence::kShared, as the PHP 8.2 extension runs it: nothing is opened at
// start-up, a process's first session call opens the one store of its save path, services on
// one path (standing for processes) see each other's changes at once, a start after a boot
// fills the store from the files, and a session's lock holds across processes and is free again
// when its holder dies.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "service/session_service.h"
#include "shared_store/shared_store.h"
#include "tests/store/counting_allocator.h"
#include "tests/support/temp_dir.h"

namespace tallowcask::testing {
namespace {

SessionId id(const std::string& text) {
  return {text.c_str(), text.size()};
}

ServiceOptions shared() {
  ServiceOptions options;
  options.persistence = Persistence::kShared;
  options.stamp_from = StampFrom::kRequestStart;  // a write may be stamped in the past
  return options;
}

class SharedServiceTest : public TempDirTest {
 protected:
  void TearDown() override { EXPECT_EQ(memory_.live_blocks(), 0); }

  SessionService* make() {
    services_.push_back(std::make_unique<SessionService>(shared()));
    EXPECT_EQ(services_.back()->start(dump_.c_str()), 0);
    return services_.back().get();
  }
  std::optional<std::string> get(SessionService* service, const std::string& key) {
    char* bytes = nullptr;
    int32_t length = 0;
    if (service->read(id(key), memory_.allocator(), &bytes, &length) != Outcome::kDone)
      return std::nullopt;
    std::string value(bytes, static_cast<size_t>(length));
    memory_.free(bytes);
    return value;
  }
  static Outcome set(SessionService* service, const std::string& key, const std::string& value) {
    return service->write(id(key), value.data(), value.size(),
                          static_cast<double>(std::time(nullptr)));
  }
  // What a boot does to the files: every process gone, the mapping no longer trusted.
  void reboot() {
    for (auto& service : services_)
      service->stop();
    services_.clear();
    std::filesystem::remove(dump_ + ".store");
  }

  const std::string dump_ = path("sessions.dump");
  CountingAllocator memory_;
  std::vector<std::unique_ptr<SessionService>> services_;
};

TEST_F(SharedServiceTest, NothingIsOpenedBeforeTheFirstSessionCall) {
  SessionService* service = make();
  EXPECT_EQ(service->shared_store(), nullptr);
  EXPECT_EQ(listing(), "");
  EXPECT_EQ(get(service, "a1"), "");
  EXPECT_NE(service->shared_store(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(dump_ + ".store"));
}

TEST_F(SharedServiceTest, ServicesOnOnePathSeeEachOthersChangesAtOnce) {
  SessionService* first = make();
  SessionService* second = make();
  ASSERT_EQ(set(first, "a1", "from the first"), Outcome::kDone);
  EXPECT_EQ(get(second, "a1"), "from the first");
  ASSERT_EQ(set(second, "a1", "from the second"), Outcome::kDone);
  EXPECT_EQ(get(first, "a1"), "from the second");
  ASSERT_EQ(second->destroy(id("a1")), Outcome::kDone);
  EXPECT_EQ(get(first, "a1"), "");
  EXPECT_FALSE(first->validate(id("a1")));
}

TEST_F(SharedServiceTest, AStartAfterABootFillsTheStoreFromTheFiles) {
  SessionService* before = make();
  ASSERT_EQ(set(before, "a1", "kept"), Outcome::kDone);
  ASSERT_EQ(set(before, "b2", "logged out"), Outcome::kDone);
  ASSERT_EQ(before->destroy(id("b2")), Outcome::kDone);
  ASSERT_EQ(before->journal()->compact_now(), 0);
  ASSERT_EQ(set(before, "c3", "after the dump"), Outcome::kDone);
  ASSERT_EQ(before->write(id("d4"), "old", 3, 1000.0), Outcome::kDone);
  EXPECT_EQ(before->gc(1440), 1);
  reboot();
  SessionService* after = make();
  EXPECT_EQ(get(after, "a1"), "kept");
  EXPECT_EQ(get(after, "b2"), "");
  EXPECT_EQ(get(after, "c3"), "after the dump");
  EXPECT_FALSE(after->validate(id("d4")));
  EXPECT_EQ(after->figures().loaded, 2);
  // And it goes on appending where the files ended.
  ASSERT_EQ(set(after, "e5", "new"), Outcome::kDone);
  reboot();
  EXPECT_EQ(get(make(), "e5"), "new");
}

TEST_F(SharedServiceTest, AStopWritesNoDump) {
  SessionService* service = make();
  ASSERT_EQ(set(service, "a1", "v"), Outcome::kDone);
  ASSERT_EQ(service->stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(dump_));
}

// A child process takes the session's lock and holds it: this process waits for it in vain,
// then gets it once the child is killed, as after a php-fpm worker's SIGKILL.
TEST_F(SharedServiceTest, ASessionsLockHoldsAcrossProcessesUntilItsHolderDies) {
  SessionService* service = make();
  ASSERT_EQ(get(service, "a1"), "");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(60);
    SessionService own(shared());
    own.start(dump_.c_str());
    SessionLock* held = nullptr;
    if (own.lock(id("a1"), 1000, &held) != Outcome::kDone)
      _exit(2);
    const char byte = 1;
    if (write(ready[1], &byte, 1) != 1)
      _exit(3);
    for (;;)
      pause();
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  SessionLock* held = nullptr;
  EXPECT_EQ(service->lock(id("a1"), 50, &held), Outcome::kLockTimedOut);
  EXPECT_EQ(held, nullptr);
  EXPECT_EQ(service->lock(id("b2"), 50, &held), Outcome::kDone) << "other sessions are free";
  service->unlock(held);
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(service->lock(id("a1"), 5000, &held), Outcome::kDone);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  service->unlock(held);
  close(ready[0]);
  close(ready[1]);
}

// The store's file, header included, stays within 1.2 times tallowcask.max_memory at a cap of
// 1 MB, however much is written: the cap evicts the oldest.
TEST_F(SharedServiceTest, TheStoreStaysWithinItsCapFromOneMegabyteUp) {
  for (const int64_t cap : {int64_t{1} << 20, int64_t{4} << 20}) {
    SCOPED_TRACE(cap);
    services_.push_back(std::make_unique<SessionService>(shared()));
    SessionService* service = services_.back().get();
    service->set_limits({cap, 0});
    const std::string dump = path("capped-" + std::to_string(cap) + ".dump");
    ASSERT_EQ(service->start(dump.c_str()), 0);
    const std::string value(2000, 'v');
    for (int i = 0; i < 4000; ++i)
      ASSERT_EQ(set(service, "s" + std::to_string(i), value), Outcome::kDone);
    EXPECT_GT(service->figures().store.evicted, 0);
    EXPECT_LE(std::filesystem::file_size(dump + ".store"), static_cast<uint64_t>(cap * 12 / 10));
  }
}

// A journal that cannot be used (a regular file others may write, which may hold planted
// sessions, is never replaced): every change is answered as not durable, a log-out included, and
// the session is gone from the store all the same.
TEST_F(SharedServiceTest, ChangesTheJournalCannotTakeAreNotAnsweredAsDone) {
  {
    std::ofstream planted(dump_ + ".journal");
    planted << "not a journal";
  }
  std::filesystem::permissions(dump_ + ".journal", std::filesystem::perms::group_write,
                               std::filesystem::perm_options::add);
  SessionService* service = make();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(set(service, "s1", "secret"), Outcome::kNotDurable);
  EXPECT_EQ(service->destroy(id("s1")), Outcome::kNotDurable);
  EXPECT_EQ(get(service, "s1"), "");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tallowcask: refusing the journal: " + dump_ + ".journal may be written by"),
            std::string::npos)
      << err;
}

// A save folder others may write (the sticky bit included) would let another local user plant
// or hold the files beside the dump: start-up says so, the session calls fail, and nothing is
// kept there. A folder only its owner may write is used.
TEST_F(SharedServiceTest, ASaveFolderOthersMayWriteIsRefused) {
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
    Outcome outcome;
    {
      SessionService service(shared());
      ASSERT_EQ(service.start(dump.c_str()), 0);
      outcome = set(&service, "s1", "kept?");
      service.stop();
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (mode.shown != nullptr) {
      EXPECT_EQ(outcome, Outcome::kUnavailable);
      EXPECT_NE(err.find("tallowcask: the folder of tallowcask.save_path " + dump +
                         " may be written by other users (" + mode.shown + ")"),
                std::string::npos)
          << err;
      EXPECT_TRUE(std::filesystem::is_empty(folder)) << "files kept in a shared folder";
    } else {
      EXPECT_EQ(outcome, Outcome::kDone) << err;
      EXPECT_TRUE(std::filesystem::exists(dump + ".journal"));
    }
    std::filesystem::remove_all(folder);
  }
}

// A pool without a save path: its services share the store in its private folder, nothing is
// journaled or dumped, and a session's lock holds across them.
class UnsavedStoreTest : public SharedServiceTest {
 protected:
  SessionService* make_unsaved(const std::string& store) {
    services_.push_back(std::make_unique<SessionService>(shared()));
    EXPECT_EQ(services_.back()->start(nullptr, {}, store.c_str()), 0);
    return services_.back().get();
  }
  const std::filesystem::path folder_ = dir_ / "pool";
  const std::string store_ = (folder_ / "pool-1").string();
};

TEST_F(UnsavedStoreTest, ThePoolsServicesShareOneStoreThatIsNeverSaved) {
  SessionService* first = make_unsaved(store_);
  SessionService* second = make_unsaved(store_);
  EXPECT_FALSE(std::filesystem::exists(folder_)) << "made before the first session call";
  ASSERT_EQ(set(first, "a1", "from the first"), Outcome::kDone);
  EXPECT_EQ(std::filesystem::status(folder_).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(get(second, "a1"), "from the first");
  ASSERT_EQ(second->destroy(id("a1")), Outcome::kDone);
  EXPECT_EQ(get(first, "a1"), "");
  ASSERT_EQ(set(first, "b2", "kept while the machine is up"), Outcome::kDone);
  SessionLock* held = nullptr;
  ASSERT_EQ(first->lock(id("b2"), 1000, &held), Outcome::kDone);
  SessionLock* other = nullptr;
  EXPECT_EQ(second->lock(id("b2"), 50, &other), Outcome::kLockTimedOut);
  first->unlock(held);
  ASSERT_EQ(second->lock(id("b2"), 1000, &other), Outcome::kDone);
  second->unlock(other);
  // A reload: every process of the pool ends and new ones serve what the store holds.
  for (auto& service : services_)
    EXPECT_EQ(service->stop(), 0);
  services_.clear();
  // Another pool's store is another file.
  EXPECT_EQ(get(make_unsaved(store_ + "x"), "b2"), "");
  EXPECT_EQ(get(make_unsaved(store_), "b2"), "kept while the machine is up");
  std::string names;
  for (const auto& entry : std::filesystem::directory_iterator(folder_))
    names += entry.path().filename().string() + ";";
  EXPECT_EQ(names.find("journal"), std::string::npos) << names;
  EXPECT_EQ(names.find("dump"), std::string::npos) << names;
  EXPECT_EQ(listing(), "pool;");
}

// A folder another user could reach is never used: the session calls fail, saying why, and
// nothing is made in it or through it.
TEST_F(UnsavedStoreTest, AFolderAnotherUserCouldReachIsRefused) {
  using std::filesystem::perms;
  const std::filesystem::path target = dir_ / "target";
  std::filesystem::create_directory(target);
  std::filesystem::permissions(target, perms::owner_all);
  struct Case {
    const char* what;
    void (*plant)(const std::filesystem::path& folder, const std::filesystem::path& target);
    const char* said;
  };
  const Case cases[] = {
      {"a symbolic link to a private folder",
       [](const auto& folder, const auto& target) {
         std::filesystem::create_directory_symlink(target, folder);
       },
       "is a symbolic link"},
      {"a folder others may enter",
       [](const auto& folder, const auto&) {
         std::filesystem::create_directory(folder);
         std::filesystem::permissions(folder,
                                      perms::owner_all | perms::others_read | perms::others_exec);
       },
       "is open to group or others (mode 705)"},
      {"a folder its group may enter",
       [](const auto& folder, const auto&) {
         std::filesystem::create_directory(folder);
         std::filesystem::permissions(folder, perms::owner_all | perms::group_exec);
       },
       "is open to group or others (mode 710)"},
      {"a file", [](const auto& folder, const auto&) { std::ofstream(folder).put('x'); },
       "is not a folder"},
      {"another user's folder",
       [](const auto& folder, const auto&) {
         std::filesystem::create_directory(folder);
         std::filesystem::permissions(folder, perms::owner_all);
         if (chown(folder.c_str(), 65534, 65534) != 0)
           std::filesystem::remove(folder);
       },
       "belongs to another user (uid 65534)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(folder_);
    c.plant(folder_, target);
    if (!std::filesystem::exists(std::filesystem::symlink_status(folder_))) {
      std::printf("skipped: %s needs root to make\n", c.what);
      continue;
    }
    ::testing::internal::CaptureStderr();
    Outcome outcome;
    {
      SessionService service(shared());
      ASSERT_EQ(service.start(nullptr, {}, store_.c_str()), 0);
      outcome = set(&service, "s1", "kept?");
      SessionLock* held = nullptr;
      EXPECT_EQ(service.lock(id("s1"), 50, &held), Outcome::kUnavailable);
      service.stop();
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome, Outcome::kUnavailable);
    EXPECT_NE(err.find("tallowcask: the folder " + folder_.string()), std::string::npos) << err;
    EXPECT_NE(err.find(c.said), std::string::npos) << err;
    EXPECT_TRUE(std::filesystem::is_empty(target)) << "files made through a planted link";
    // Once the folder is put right (removed: the service makes its own), a later call serves.
    {
      SessionService service(shared());
      ASSERT_EQ(service.start(nullptr, {}, store_.c_str()), 0);
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(set(&service, "s1", "kept?"), Outcome::kUnavailable);
      const std::string said = ::testing::internal::GetCapturedStderr();
      std::filesystem::remove_all(folder_);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      Outcome later = Outcome::kUnavailable;
      while (later == Outcome::kUnavailable && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        later = set(&service, "s1", "kept");
      }
      EXPECT_EQ(later, Outcome::kDone) << said;
      EXPECT_EQ(get(&service, "s1"), "kept");
    }
    std::filesystem::remove_all(folder_);
  }
}

}  // namespace
}  // namespace tallowcask::testing
