// What may stand at the dump's path on a POSIX system, put there by accident or by a neighbour
// on the disk: links are not followed, nothing blocks, nothing untrusted is served, nothing
// that cannot be read is written over, and the litter of killed saves is cleared.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "dump_fixture.h"
#include "port/file.h"

namespace tallowcask {
namespace {

using testing::DumpTest;
using testing::kHeader;
using testing::record_bytes;
using testing::ScratchStore;

const std::string kPlanted = kHeader + record_bytes("a1", 5, "planted session");

TEST_F(DumpTest, SymbolicLinkIsNeverFollowed) {
  write_file(path("target"), kPlanted);
  ASSERT_EQ(symlink(path("target").c_str(), path("dump").c_str()), 0);
  const auto out = load(path("dump"));
  EXPECT_EQ(out.rc, 0);
  EXPECT_EQ(stored_count(&store_), 0u);
  EXPECT_TRUE(out.err.starts_with("tallowcask: refusing the session dump " + path("dump") +
                                  ": it is a symbolic link"))
      << out.err;
  // The link itself is kept aside; its target is untouched, and a save makes a file of its own.
  EXPECT_EQ(count_names_starting("dump.refused-"), 1u);
  set("b2", "mine");
  ASSERT_EQ(save(path("dump")).rc, 0);
  EXPECT_EQ(read_file(path("target")), kPlanted);
  EXPECT_EQ(path_kind_of("dump"), "regular");
}

// A FIFO would block an open for reading forever, and a save must not replace it (nor a device
// node, nor a directory).
TEST_F(DumpTest, FifoAtThePathNeitherBlocksNorIsReplaced) {
  ASSERT_EQ(mkfifo(path("dump").c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  const auto out = load(path("dump"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(out.rc, 0);
  EXPECT_TRUE(out.err.starts_with("tallowcask: refusing the session dump " + path("dump") +
                                  ": it is not a regular file"))
      << out.err;
  set("b2", "mine");
  const auto saved = save(path("dump"));
  EXPECT_EQ(saved.rc, -1);
  EXPECT_TRUE(saved.err.starts_with("Unable to save session data (fopen failed for " +
                                    path("dump") + ")\n"))
      << saved.err;
  struct stat status {};
  ASSERT_EQ(lstat(path("dump").c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  EXPECT_EQ(listing(), "dump;");
}

TEST_F(DumpTest, DumpOthersMayWriteIsRefusedAndKept) {
  for (const mode_t mode : {0666, 0620, 0602}) {
    SCOPED_TRACE(mode);
    write_file(path("dump"), kPlanted);
    ASSERT_EQ(chmod(path("dump").c_str(), mode), 0);
    ScratchStore fresh;
    const auto out = load_into(&fresh.store, path("dump"));
    EXPECT_EQ(stored_count(&fresh.store), 0u);
    EXPECT_NE(out.err.find("its group or other users may write it"), std::string::npos) << out.err;
    EXPECT_EQ(path_kind_of("dump"), "missing");
    EXPECT_EQ(count_names_starting("dump.refused-"), 1u);
    remove_names_starting("dump.refused-");
  }
}

// Runs `body` in a child process as the unprivileged user 65534; returns its exit status.
template <typename Body>
int as_nobody(Body body) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0)
      _exit(98);
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 97;
}

TEST_F(DumpTest, DumpOfAnotherUserIsRefused) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to own a file as another user";
  write_file(path("dump"), kPlanted);
  ASSERT_EQ(chown(path("dump").c_str(), 4242, 4242), 0);
  const auto out = load(path("dump"));
  EXPECT_EQ(stored_count(&store_), 0u);
  EXPECT_NE(out.err.find("it belongs to user 4242, not to this server's user (0) or root"),
            std::string::npos)
      << out.err;
}

// A root-owned 0600 dump and a server running as another user: it is kept, not replaced by an
// empty store's dump.
TEST_F(DumpTest, UnreadableDumpIsKeptAndNotOverwritten) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to run a server as another user";
  ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
  write_file(path("dump"), kPlanted);
  ASSERT_EQ(chmod(path("dump").c_str(), 0600), 0);
  const std::string dump = path("dump");
  const int status = as_nobody([&] {
    SessionStore store;
    ::testing::internal::CaptureStderr();
    load_dump(&store, dump.c_str());
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (err.find("cannot read the session dump " + dump + " (Permission denied)") ==
            std::string::npos ||
        err.find("kept the file as " + dump + ".unreadable-") == std::string::npos)
      return 1;
    store.put("b2", "new", 3, 9);
    return save_dump(&store, dump.c_str()) == 0 ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(count_names_starting("dump.unreadable-"), 1u);
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    if (entry.path().filename().string().starts_with("dump.unreadable-")) {
      EXPECT_EQ(read_file(entry.path().string()), kPlanted);
    }
  }
}

// When the kept file cannot move aside, no save replaces it until it is gone.
TEST_F(DumpTest, DamagedDumpThatCannotMoveBlocksSavingUntilRemoved) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to run a server as another user";
  ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  write_file(path("dump"), kPlanted + "\x05");  // damaged: a cut inside a key length is fine,
  write_file(path("dump"), kPlanted + std::string("\x05\0\0\0ab", 6));  // a cut key is not
  ASSERT_EQ(chown(path("dump").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(path("dump").c_str(), 0600), 0);
  const std::string dump = path("dump");
  const std::string damaged = read_file(dump);
  const int status = as_nobody([&] {
    // A directory the user may no longer write: nothing can move, and no temporary file be made.
    if (chmod(std::filesystem::path(dump).parent_path().c_str(), 0555) != 0)
      return 3;
    SessionStore store;
    ::testing::internal::CaptureStderr();
    load_dump(&store, dump.c_str());
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (err.find("could not move " + dump + " aside") == std::string::npos)
      return 1;
    if (chmod(std::filesystem::path(dump).parent_path().c_str(), 0755) != 0)
      return 4;
    // The directory is writable again, but the damaged file is still there: refused.
    ::testing::internal::CaptureStderr();
    const int refused = save_dump(&store, dump.c_str());
    const std::string save_err = ::testing::internal::GetCapturedStderr();
    if (refused != -1 || save_err.find("not saving to " + dump) == std::string::npos)
      return 2;
    // Once the operator has moved it away, the next save goes ahead.
    if (rename(dump.c_str(), (dump + ".moved").c_str()) != 0)
      return 5;
    return save_dump(&store, dump.c_str()) == 0 ? 0 : 6;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(path("dump.moved")), damaged);
  EXPECT_EQ(path_kind_of("dump"), "regular");
}

TEST_F(DumpTest, DamagedDumpIsKeptWithEveryRecordAfterTheDamage) {
  const std::string after = record_bytes("c3", 9, "after the damage");
  const std::string damaged = kPlanted + record_bytes("b2", 6, "x").substr(0, 6) + after;
  // Not a cut: a key length of 0 in the middle of the file.
  const std::string bytes = kPlanted + std::string(4, '\0') + after;
  write_file(path("dump"), bytes);
  const auto out = load(path("dump"));
  EXPECT_EQ(out.rc, -1);
  EXPECT_TRUE(out.err.starts_with("Invalid session file\ntallowcask: the session dump " +
                                  path("dump") + " is damaged at byte " +
                                  std::to_string(kPlanted.size()) +
                                  ": key length 0 is outside 1 to 65535; 1 session is "
                                  "served from before it\ntallowcask: kept the file as " +
                                  path("dump.damaged-")))
      << out.err;
  EXPECT_EQ(stored_count(&store_), 1u);
  ASSERT_EQ(save(path("dump")).rc, 0);
  ASSERT_EQ(count_names_starting("dump.damaged-"), 1u);
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    if (entry.path().filename().string().starts_with("dump.damaged-")) {
      EXPECT_EQ(read_file(entry.path().string()), bytes);
    }
  }
  (void)damaged;
}

// Stale temporary files go at start-up and before each save; one a live save holds stays.
TEST_F(DumpTest, StaleTemporaryFilesAreRemovedButNotALiveOne) {
  for (const char* name : {"dump.tmp-AbC123", "dump.sum.tmp-zz9zz9", "dump.tmp-live00"})
    write_file(path(name), std::string(1000, 'x'));
  write_file(path("dump.tmp-toolong7"), "not one of ours");
  write_file(path("other.tmp-AbC123"), "not this dump's");
  const int live = open(path("dump.tmp-live00").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(flock(live, LOCK_EX), 0);
  load(path("dump"));
  EXPECT_EQ(listing(), "dump.tmp-live00;dump.tmp-toolong7;other.tmp-AbC123;");
  write_file(path("dump.tmp-again1"), "x");
  set("a1", "v");
  ASSERT_EQ(save(path("dump")).rc, 0);
  EXPECT_EQ(listing(), "dump;dump.sum;dump.tmp-live00;dump.tmp-toolong7;other.tmp-AbC123;");
  close(live);
}

// Each descriptor the dump opens is closed in a child that runs another program.
TEST_F(DumpTest, DescriptorsAreCloseOnExec) {
  write_file(path("dump"), kPlanted);
  port::OpenRefusal refusal;
  int64_t owner;
  const port::FileHandle file = port::open_trusted(path("dump").c_str(), &refusal, &owner);
  ASSERT_NE(file, port::kNoFile);
  EXPECT_NE(fcntl(static_cast<int>(file), F_GETFD) & FD_CLOEXEC, 0);
  port::close_file(file);
  port::TempFile temp;
  ASSERT_EQ(port::create_temp_beside(path("dump").c_str(), &temp), 0);
  EXPECT_NE(fcntl(static_cast<int>(temp.file), F_GETFD) & FD_CLOEXEC, 0);
  port::close_file(temp.file);
  port::remove_file(temp.path);
  port::release_temp_path(&temp);
}

TEST_F(DumpTest, RelativePathIsResolvedOnce) {
  const std::string cwd = std::filesystem::current_path().string();
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  char* resolved = resolve_save_path("sessions.dump");
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  ASSERT_NE(resolved, nullptr);
  EXPECT_EQ(std::string(resolved), path("sessions.dump"));
  std::free(resolved);
  EXPECT_EQ(resolve_save_path(""), nullptr);
  EXPECT_EQ(resolve_save_path(nullptr), nullptr);
  resolved = resolve_save_path("/abs/x");
  EXPECT_EQ(std::string(resolved), "/abs/x");
  std::free(resolved);
}

// kill -9 at any moment of a save: what stands at the path is the previous dump or the new one,
// whole and matching its companion, and the next start-up clears what the killed save left.
TEST_F(DumpTest, KilledDuringSaveLeavesAWholeDumpAndNoLitter) {
  for (int i = 0; i < 300; ++i)
    set("k" + std::to_string(i), std::string(16 * 1024, static_cast<char>('a' + i % 26)), i);
  ASSERT_EQ(save(path("dump")).rc, 0);
  const std::string first = read_file(path("dump"));
  unsigned seed = 12345;
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t child = fork();
    if (child == 0) {
      std::freopen("/dev/null", "w", stderr);
      for (;;)
        save_dump(&store_, path("dump").c_str());
    }
    seed = seed * 1103515245 + 12345;
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + (seed >> 8) % 40000));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ScratchStore fresh;
    const auto out = load_into(&fresh.store, path("dump"));
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(read_file(path("dump")), first);  // the same store saved: the same bytes
    EXPECT_EQ(stored_count(&fresh.store), 300u);
    const std::string names = listing();
    EXPECT_TRUE(names == "dump;dump.sum;" || names == "dump;") << names;
  }
}

}  // namespace
}  // namespace tallowcask
