// Files planted at every name the journal keeps beside the dump (PATH.lock, PATH.journal,
// PATH.journal.next): a link, a folder, a FIFO, a file of another user, a file others may write.
// For each: what is kept, what is said (the file's name and what is wrong with it), and that
// nothing blocks. This user's own things in the way are moved aside and persistence goes on;
// what may hold others' writes is refused and named.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/journal/journal_fixture.h"

namespace tallowcask::testing {
namespace {

enum class Kind { kLink, kFolder, kFifo, kForeign, kGroupWritable };

struct Case {
  const char* label;
  Kind kind;
};

const Case kCases[] = {{"link", Kind::kLink},
                       {"folder", Kind::kFolder},
                       {"fifo", Kind::kFifo},
                       {"foreign", Kind::kForeign},
                       {"group-writable", Kind::kGroupWritable}};

class PlantedTest : public JournalTest {
 protected:
  void plant(Kind kind, const std::string& file) {
    switch (kind) {
      case Kind::kLink:
        std::ofstream(path("elsewhere")) << "x";
        std::filesystem::create_symlink(path("elsewhere"), file);
        break;
      case Kind::kFolder:
        std::filesystem::create_directory(file);
        std::ofstream(file + "/inside") << "x";  // not empty: kept whole
        break;
      case Kind::kFifo:
        ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
        break;
      case Kind::kForeign:
      case Kind::kGroupWritable:
        std::ofstream(file) << "planted";
        ASSERT_EQ(chmod(file.c_str(), kind == Kind::kForeign ? 0600 : 0660), 0);
        if (kind == Kind::kForeign) {
          ASSERT_EQ(chown(file.c_str(), 12345, 12345), 0);
        }
        break;
    }
  }

  // Something named NAME.in-the-way-* in the folder.
  bool set_aside(const std::string& name) const {
    return listing().find(name + ".in-the-way-") != std::string::npos;
  }

  // Waits (polling, at most 5 s) until a fresh fill of the files finds `key`. (Its words go to
  // the caller's capture of standard error.)
  bool reaches_files(const std::string& key) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      OwnedStore fresh;
      FillStats stats;
      fill_store(&fresh.store, dump_.c_str(), &stats);
      if (contents_of(&fresh.store).count(key) == 1)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // A request of the module after a boot: the session locked, written and unlocked by a service
  // on the files; the store file removed after it, as a boot leaves it. The write's outcome, or
  // the lock's when it failed.
  Outcome module_request(const std::string& key, const std::string& value) {
    ServiceOptions shared;
    shared.persistence = Persistence::kShared;
    shared.stamp_from = StampFrom::kRequestStart;
    Outcome outcome;
    {
      SessionService service(shared);
      service.start(dump_.c_str());
      SessionLock* held = nullptr;
      outcome = service.lock({key.c_str(), key.size()}, 500, &held);
      if (outcome == Outcome::kDone)
        outcome = service.write({key.c_str(), key.size()}, value.data(), value.size(), 1000.0);
      service.unlock(held);
      service.stop();
    }
    std::filesystem::remove(dump_ + ".store");
    return outcome;
  }

  void clear() {
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
      std::filesystem::remove_all(entry.path());
  }
};

TEST_F(PlantedTest, AtTheLockFile) {
  for (const Case& c : kCases) {
    if (c.kind == Kind::kForeign && geteuid() != 0)
      continue;  // only root can give a file to another user
    SCOPED_TRACE(c.label);
    const std::string lock = lock_path(dump_.c_str());
    plant(c.kind, lock);
    ::testing::internal::CaptureStderr();
    const Outcome outcome = module_request("k1", "kept");
    const bool kept = reaches_files("k1");
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.kind == Kind::kForeign) {
      // Another user's lock file: refused, named, never used, and the session not started.
      EXPECT_EQ(outcome, Outcome::kUnavailable);
      EXPECT_NE(err.find("tallowcask: cannot lock sessions across processes: " + lock +
                         " belongs to user 12345"),
                std::string::npos)
          << err;
    } else {
      EXPECT_EQ(outcome, Outcome::kDone) << err;
      EXPECT_TRUE(kept) << err;
      EXPECT_TRUE(set_aside("sessions.dump.lock")) << listing();
      EXPECT_NE(err.find("it is kept as " + lock + ".in-the-way-"), std::string::npos) << err;
    }
    clear();
  }
}

TEST_F(PlantedTest, AtTheJournal) {
  for (const Case& c : kCases) {
    if (c.kind == Kind::kForeign && geteuid() != 0)
      continue;
    SCOPED_TRACE(c.label);
    plant(c.kind, journal());
    ::testing::internal::CaptureStderr();
    const Outcome outcome = module_request("k1", "kept");
    const bool no_file = c.kind == Kind::kLink || c.kind == Kind::kFolder || c.kind == Kind::kFifo;
    // A regular file that may hold others' writes is never replaced: the write is answered as
    // failed, and the files are left as they were.
    const bool kept = no_file && reaches_files("k1");
    const std::string err = ::testing::internal::GetCapturedStderr();
    switch (c.kind) {
      case Kind::kLink:
      case Kind::kFolder:
      case Kind::kFifo:
        EXPECT_EQ(outcome, Outcome::kDone) << err;
        EXPECT_TRUE(kept) << err;
        EXPECT_TRUE(set_aside("sessions.dump.journal")) << listing();
        EXPECT_NE(err.find(journal() +
                           " is not a regular file, so it cannot be the journal; "
                           "it is kept as " +
                           journal() + ".in-the-way-"),
                  std::string::npos)
            << err;
        break;
      case Kind::kForeign:
        EXPECT_EQ(outcome, Outcome::kNotDurable);
        EXPECT_NE(err.find(journal() + " belongs to user 12345, not to this server's user"),
                  std::string::npos)
            << err;
        EXPECT_EQ(read_file(journal()), "planted");
        break;
      case Kind::kGroupWritable:
        EXPECT_EQ(outcome, Outcome::kNotDurable);
        EXPECT_NE(err.find(journal() + " may be written by its group or other users (mode "
                                       "0660)"),
                  std::string::npos)
            << err;
        EXPECT_EQ(read_file(journal()), "planted");
        break;
    }
    clear();
  }
}

// PATH.journal.next is made by a compaction: whatever is at the name then is removed (a file) or
// moved aside (a folder), and the compaction goes through.
TEST_F(PlantedTest, AtTheNextJournal) {
  for (const Case& c : kCases) {
    if (c.kind == Kind::kForeign && geteuid() != 0)
      continue;
    SCOPED_TRACE(c.label);
    plant(c.kind, next_journal());
    ::testing::internal::CaptureStderr();
    JournalOptions options;
    options.compact_min_bytes = 1;  // every write outgrows the dump: the first one compacts
    ASSERT_EQ(module_write(dump_, "k0", "kept", options), Outcome::kDone);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(exists(dump_)) << "compacted: " << err;
    EXPECT_TRUE(reaches_files("k0"));
    if (c.kind == Kind::kFolder) {
      EXPECT_TRUE(set_aside("sessions.dump.journal.next")) << listing();
    }
    clear();
  }
}

}  // namespace
}  // namespace tallowcask::testing
#endif
