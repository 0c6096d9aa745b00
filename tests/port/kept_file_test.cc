// open_kept(): the one rule every file beside the dump is opened by. A table of what may be
// found at a name (a link, a folder, a FIFO, a file of another user, a file others may write),
// each refused for its own reason, without blocking, and said with the name and what to do.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "port/file.h"
#include "port/log_file.h"
#include "tests/support/temp_dir.h"

namespace tallowcask::testing {
namespace {

struct Planted {
  const char* name;
  port::OpenRefusal refusal;
  const char* said;  // a part of describe_refusal's words
  bool needs_root;   // only root can give a file away
};

const Planted kPlanted[] = {
    {"link", port::OpenRefusal::kLink, "is a symbolic link, which is never followed", false},
    {"folder", port::OpenRefusal::kNotRegular, "is a folder, not a regular file", false},
    {"fifo", port::OpenRefusal::kNotRegular, "is a FIFO, not a regular file", false},
    {"foreign", port::OpenRefusal::kForeignOwner, "belongs to user 12345, not to this server's",
     true},
    {"group-writable", port::OpenRefusal::kOthersWrite,
     "may be written by its group or other users (mode 0620)", false},
};

class KeptFileTest : public TempDirTest {
 protected:
  // Puts the case's thing at `file`.
  void plant(const Planted& c, const std::string& file) {
    const std::string kind = c.name;
    if (kind == "link") {
      std::ofstream(path("target")) << "x";
      std::filesystem::create_symlink(path("target"), file);
    } else if (kind == "folder") {
      std::filesystem::create_directory(file);
    } else if (kind == "fifo") {
      ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    } else {
      std::ofstream(file) << "planted";
      ASSERT_EQ(chmod(file.c_str(), kind == "foreign" ? 0600 : 0620), 0);
      if (kind == "foreign") {
        ASSERT_EQ(chown(file.c_str(), 12345, 12345), 0);
      }
    }
  }
};

TEST_F(KeptFileTest, EveryAccessRefusesWhatBreaksTheRuleAndSaysWhatToDo) {
  for (const Planted& c : kPlanted) {
    if (c.needs_root && geteuid() != 0)
      continue;  // only root can give a file to another user
    for (const port::KeptAccess access :
         {port::KeptAccess::kRead, port::KeptAccess::kReadWrite, port::KeptAccess::kAppend}) {
      for (const bool create : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + " access " + std::to_string(static_cast<int>(access)) +
                     (create ? " create" : ""));
        const std::string file = path(std::string("kept-") + c.name);
        std::filesystem::remove_all(file);
        plant(c, file);
        port::OpenRefusal refusal = port::OpenRefusal::kNone;
        int64_t owner = -1;
        // A FIFO with no writer would block an open without O_NONBLOCK: the test's timeout
        // catches that.
        const port::FileHandle handle =
            port::open_kept(file.c_str(), access, create, &refusal, &owner);
        EXPECT_EQ(handle, port::kNoFile);
        if (handle != port::kNoFile)
          port::close_file(handle);
        EXPECT_EQ(refusal, c.refusal);
        int64_t seen = -1;
        EXPECT_EQ(port::inspect_kept(file.c_str(), &seen), c.refusal);
        char words[1024];
        const std::string said =
            port::describe_refusal(file.c_str(), refusal, owner, words, sizeof words);
        EXPECT_EQ(said.rfind(file, 0), 0u) << said;  // starts with the file's name
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_NE(said.find(": "), std::string::npos) << "no word of what to do: " << said;
        std::filesystem::remove_all(file);
      }
    }
  }
}

// What the rule lets through: a file of this user only it may write, and, with `create`, a
// missing one, made owner-only.
TEST_F(KeptFileTest, OpensOwnFilesAndCreatesOwnerOnly) {
  const std::string file = path("kept");
  port::OpenRefusal refusal;
  int64_t owner;
  EXPECT_EQ(port::open_kept(file.c_str(), port::KeptAccess::kAppend, false, &refusal, &owner),
            port::kNoFile);
  EXPECT_EQ(refusal, port::OpenRefusal::kMissing);
  const port::FileHandle made =
      port::open_kept(file.c_str(), port::KeptAccess::kReadWrite, true, &refusal, &owner);
  ASSERT_NE(made, port::kNoFile);
  EXPECT_EQ(refusal, port::OpenRefusal::kNone);
  EXPECT_EQ(owner, static_cast<int64_t>(geteuid()));
  port::close_file(made);
  struct stat status {};
  ASSERT_EQ(stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  const port::FileHandle again =
      port::open_kept(file.c_str(), port::KeptAccess::kRead, false, &refusal, &owner);
  EXPECT_NE(again, port::kNoFile);
  port::close_file(again);
}

// The lock file is made afresh when this user's own thing is in its way (kept aside, not
// removed); another user's is refused.
TEST_F(KeptFileTest, ALockFileInTheWayIsSetAsideWhenOwn) {
  for (const Planted& c : kPlanted) {
    if (c.needs_root && geteuid() != 0)
      continue;
    SCOPED_TRACE(c.name);
    const std::string file = path("sessions.dump.lock");
    plant(c, file);
    ::testing::internal::CaptureStderr();
    port::LockFile lock;
    const int rc = port::open_lock_file(file.c_str(), &lock, true);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.refusal == port::OpenRefusal::kForeignOwner) {
      EXPECT_EQ(rc, -1);
    } else {
      ASSERT_EQ(rc, 0) << err;
      EXPECT_NE(err.find("tallowcask: " + file +
                         " was not a lock file this server can trust; "
                         "it is kept as " +
                         file + ".in-the-way-"),
                std::string::npos)
          << err;
      int64_t owner;
      EXPECT_EQ(port::inspect_kept(file.c_str(), &owner), port::OpenRefusal::kNone);
    }
    port::close_lock_file(&lock);
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
      std::filesystem::remove_all(entry.path());
  }
}

}  // namespace
}  // namespace tallowcask::testing
#endif
