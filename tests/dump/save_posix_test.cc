// Save failures and file modes that only POSIX systems can provoke or show.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "dump_fixture.h"

namespace tallowcask {
namespace {

using testing::DumpTest;
using testing::kHeader;
using testing::record_bytes;

mode_t mode_of(const std::string& file) {
  struct stat status {};
  EXPECT_EQ(stat(file.c_str(), &status), 0);
  return status.st_mode & 07777;
}

// The dump holds every user's login state: owner-only, also when it replaces a laxer file.
TEST_F(DumpTest, DumpIsReadableByItsOwnerOnly) {
  set("a1", "secret");
  ASSERT_EQ(save(path("fresh")).rc, 0);
  EXPECT_EQ(mode_of(path("fresh")), 0600u);

  write_file(path("lax"), kHeader);
  ASSERT_EQ(chmod(path("lax").c_str(), 0644), 0);
  ASSERT_EQ(save(path("lax")).rc, 0);
  EXPECT_EQ(mode_of(path("lax")), 0600u);
}

// Runs save_dump in a child whose files may not grow past `limit` bytes (a full disk, in
// effect), with the child's standard error in `err_file`. Returns save_dump's result.
int save_with_size_limit(SessionStore* store, const std::string& dump, rlim_t limit,
                         const std::string& err_file) {
  const pid_t child = fork();
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);  // writes past the limit fail with EFBIG instead of killing
    FILE* err = std::freopen(err_file.c_str(), "w", stderr);
    const rlimit rl{limit, limit};
    if (err == nullptr || setrlimit(RLIMIT_FSIZE, &rl) != 0)
      _exit(99);
    const int rc = save_dump(store, dump.c_str());
    std::fflush(stderr);
    _exit(rc == -1 ? 1 : 0);
  }
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  return WEXITSTATUS(status) == 1 ? -1 : WEXITSTATUS(status);
}

// A write failing part-way, whether found by a write during the walk (large store) or only by
// the final flush (small one), leaves the old dump byte-identical and no temporary file.
TEST_F(DumpTest, WriteFailurePartWayKeepsTheOldDump) {
  const std::string old = kHeader + record_bytes("old", 1, "previous sessions");
  for (const int sessions : {2, 400}) {
    SCOPED_TRACE(std::to_string(sessions) + " sessions");
    for (int i = 0; i < sessions; ++i)
      set("a" + std::to_string(i), std::string(600, 'v'));
    write_file(path("dump"), old);
    EXPECT_EQ(save_with_size_limit(&store_, path("dump"), 1024, path("err")), -1);
    EXPECT_TRUE(read_file(path("err"))
                    .starts_with("Unable to save session data (write failed for " + path("dump") +
                                 ")\ntallowcask: could not save the sessions to " + path("dump") +
                                 ": write of " + path("dump") + " failed (File too large, EFBIG)"))
        << read_file(path("err"));
    EXPECT_EQ(read_file(path("dump")), old);
    EXPECT_EQ(listing(), "dump;err;");
  }
}

// The save folder removed while serving: the message says so and what to do, and names the
// step, the file and the error, instead of speaking of a previous dump.
TEST_F(DumpTest, AFolderRemovedWhileServingIsSaidSo) {
  set("a1", "kept in memory");
  const std::string folder = path("save");
  std::filesystem::create_directory(folder);
  ASSERT_EQ(save(folder + "/dump").rc, 0);
  std::filesystem::remove_all(folder);
  const auto out = save(folder + "/dump");
  EXPECT_EQ(out.rc, -1);
  EXPECT_NE(out.err.find("tallowcask: could not save the sessions to " + folder +
                         "/dump: its folder is gone (fopen of " + folder +
                         "/dump failed: No such file or directory, ENOENT). Recreate the folder"),
            std::string::npos)
      << out.err;
  EXPECT_NE(out.err.find("every session written since the folder went is lost when this "
                         "process stops or crashes"),
            std::string::npos)
      << out.err;
  EXPECT_EQ(out.err.find("previous dump"), std::string::npos) << out.err;
}

}  // namespace
}  // namespace tallowcask
