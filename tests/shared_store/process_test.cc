// Processes on one store file: what one writes another reads at once, a store outlives the
// processes that made it, a store from another boot or with a damaged header is made afresh,
// unsafe files are refused, and openers wait for a fill (with a deadline).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "port/shared_file.h"
#include "tests/shared_store/shared_fixture.h"

namespace tallowcask::testing {
namespace {

// Drives SharedStore from a parent and the children it forks, then checks what a new open reports,
// what reads return and how many processes the store counts. Children answer through their exit
// code, or through a byte in a pipe when they must stay alive or keep waiting. A fresh store from
// raw_open stays unfilled until filled() is called, which the fill test depends on. Tests that
// change the boot id rely on TearDown to clear it, since the override lives outside the fixture.
class SharedProcessTest : public SharedStoreTest {
 protected:
  void TearDown() override { port::set_boot_id_for_tests(nullptr); }

  // The caller owns the returned pointer, and null means refused or timed out, with the reason in
  // error. wait_ms bounds how long the open waits for another process's fill.
  SharedStore* raw_open(SharedOpen* how, std::string* error, int64_t wait_ms) {
    SharedStoreOptions options;
    options.max_bytes = int64_t{16} << 20;
    return SharedStore::open(store_path_.c_str(), options, how, error, wait_ms);
  }
};

// Waits (polling, with a deadline) until `fn` holds.
template <typename Fn>
bool eventually(Fn fn, int seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!fn()) {
    // The deadline is looked at only after fn has failed, so a condition that already holds
    // succeeds even with no time left. A call of fn that blocks is not cut short.
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST_F(SharedProcessTest, WhatOneProcessWritesAnotherReadsAtOnce) {
  auto store = open_store();
  ASSERT_NE(store, nullptr);
  // A child of its own open, and a child using the store it inherited.
  for (bool inherited : {false, true}) {
    SCOPED_TRACE(inherited ? "inherited" : "opened");
    const std::string key = inherited ? "b-inherited" : "a-opened";
    // The child's result tells the failures apart: 1 for a failed open or write, 2 for a wrong
    // process count.
    const int rc = in_child([&] {
      std::unique_ptr<SharedStore> own;
      SharedStore* s = store.get();
      if (!inherited) {
        own = open_store();
        s = own.get();
      }
      if (s == nullptr || put(s, key, "from the child") != 0)
        return 1;
      // The parent and this child: an inherited store joins at its first call, one left unused
      // does not count.
      return s->processes() == 2 ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(get(store.get(), key), "from the child");
  }
  expect_whole(store.get());
}

TEST_F(SharedProcessTest, AStoreInMemoryIsSharedWithForkedChildren) {
  // This store has no path to open, so a child can reach it only through the mapping it inherits
  // across fork().
  SharedStoreOptions options;
  options.max_bytes = int64_t{16} << 20;
  std::string error;
  std::unique_ptr<SharedStore> store(SharedStore::anonymous(options, &error));
  ASSERT_NE(store, nullptr) << error;
  ASSERT_EQ(put(store.get(), "a-parent", "before the fork"), 0);
  EXPECT_EQ(in_child([&] {
              return get(store.get(), "a-parent") == "before the fork" &&
                             put(store.get(), "b-child", "after it") == 0 && store->processes() == 2
                         ? 0
                         : 1;
            }),
            0);
  EXPECT_EQ(get(store.get(), "b-child"), "after it");
  EXPECT_EQ(store->reap_dead(), 1);  // the child, gone
  expect_whole(store.get());
}

TEST_F(SharedProcessTest, AStoreOutlivesTheProcessThatMadeIt) {
  // The store is created and destroyed inside the child, so when the parent opens the file no
  // process has it open, and only the file can carry the value over.
  ASSERT_EQ(in_child([&] {
              auto store = open_store();
              return store != nullptr && put(store.get(), "c-kept", "still here") == 0 ? 0 : 1;
            }),
            0);
  SharedOpen how;
  auto store = open_store(int64_t{64} << 20, &how);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(how, SharedOpen::kAttached);
  EXPECT_EQ(get(store.get(), "c-kept"), "still here");
  EXPECT_EQ(store->processes(), 1);
}

TEST_F(SharedProcessTest, AStoreFromAnotherBootOrDamagedIsMadeAfresh) {
  struct Case {
    const char* what;
    // Runs between two opens of the same file, and changes either the file or the boot id that the
    // second open compares.
    std::function<void(const std::string&)> spoil;
  } cases[] = {
      {"another boot", [](const std::string&) { port::set_boot_id_for_tests("another boot"); }},
      {"bad magic",
       [](const std::string& file) {
         // Opened without O_TRUNC, so only the first eight bytes change and the rest of the store
         // stays as it was.
         const int fd = ::open(file.c_str(), O_WRONLY);
         ASSERT_EQ(pwrite(fd, "garbage!", 8, 0), 8);
         close(fd);
       }},
      {"cut short", [](const std::string& file) { std::filesystem::resize_file(file, 4096); }},
      {"empty", [](const std::string& file) { std::filesystem::resize_file(file, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes the first case's override, so that each case writes its store under the real boot id
    // and differs only by its own damage.
    port::set_boot_id_for_tests(nullptr);
    {
      // The inner scope destroys this store before the file is spoiled, so no live object here
      // still uses a file that is about to be cut short.
      auto store = open_store();
      ASSERT_NE(store, nullptr);
      ASSERT_EQ(put(store.get(), "d-old", "old"), 0);
    }
    c.spoil(store_path_);
    SharedOpen how;
    auto store = open_store(int64_t{64} << 20, &how);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(how, SharedOpen::kFresh);
    EXPECT_EQ(get(store.get(), "d-old"), "<absent>");
    expect_whole(store.get());
  }
}

TEST_F(SharedProcessTest, UnsafeFilesAreRefused) {
  // The link's target is an ordinary empty file, so a refusal in that case is due to the link
  // itself.
  const std::string elsewhere = path("elsewhere");
  write_file(elsewhere, "");
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* says;
  } cases[] = {
      {"a link", [&] { std::filesystem::create_symlink(elsewhere, store_path_); }, "opened"},
      {"a folder", [&] { std::filesystem::create_directory(store_path_); }, "opened"},
      {"writable by others",
       [&] {
         write_file(store_path_, "");
         // chmod is not subject to the umask, unlike the mode given at creation, so the write bits
         // for group and others are certain to be set.
         chmod(store_path_.c_str(), 0622);
       },
       "written by other users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's entry, since a link or folder cannot be created over an existing
    // one. remove_all deletes a link itself and leaves its target alone.
    std::filesystem::remove_all(store_path_);
    c.make();
    SharedOpen how;
    std::string error;
    std::unique_ptr<SharedStore> store(raw_open(&how, &error, 1000));
    EXPECT_EQ(store, nullptr);
    // rfind with position 0 matches only at the start, so this requires the message to begin with
    // this text and the path.
    EXPECT_EQ(error.rfind("tallowcask: the session store file " + store_path_, 0), 0u) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

TEST_F(SharedProcessTest, OpenersWaitForTheFillAndADeadFillersStoreIsMadeAgain) {
  SharedOpen how;
  std::string error;
  // Held open without filled() until the waiter has started, which keeps the store in its filling
  // state for both children below.
  std::unique_ptr<SharedStore> filler(raw_open(&how, &error, 1000));
  ASSERT_NE(filler, nullptr) << error;
  ASSERT_EQ(how, SharedOpen::kFresh);
  ASSERT_EQ(put(filler.get(), "e-filled", "by the fill"), 0);
  // Not filled yet: an opener with a short deadline gives up, saying why.
  EXPECT_EQ(in_child([&] {
              SharedOpen h;
              std::string e;
              std::unique_ptr<SharedStore> s(raw_open(&h, &e, 50));
              return s == nullptr && e.find("still being filled") != std::string::npos ? 0 : 1;
            }),
            0);
  // One with time waits, and sees the fill once it ends.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t waiter = fork();
  if (waiter == 0) {
    close(ready[0]);
    ASSERT_EQ(write(ready[1], "w", 1), 1);
    SharedOpen h;
    std::string e;
    std::unique_ptr<SharedStore> s(raw_open(&h, &e, 30000));
    // _exit skips destructors, so the child does not tear down its inherited copy of filler, nor
    // run the test program's own exit work.
    _exit(s != nullptr && h == SharedOpen::kAttached && get(s.get(), "e-filled") == "by the fill"
              ? 0
              : 1);
  }
  // With the parent's write end closed, a waiter that dies early makes the read return 0 and fail
  // the assertion, where it would otherwise block for good.
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  // The byte shows only that the waiter is about to open. Whether it is already waiting or arrives
  // after this call, it must attach and see the value.
  filler->filled();
  EXPECT_EQ(wait_child(waiter, 60), 0);
  filler.reset();

  // A filler killed before its fill ended leaves a store the next opener makes again.
  const pid_t doomed = fork();
  if (doomed == 0) {
    port::set_boot_id_for_tests("a boot of its own");  // so that it starts afresh
    SharedOpen h;
    std::string e;
    std::unique_ptr<SharedStore> s(raw_open(&h, &e, 1000));
    if (s != nullptr)
      put(s.get(), "f-unfinished", "x");
    for (;;)
      pause();
  }
  // The parent takes the same id as the doomed child. With a different one, its open would start
  // afresh because of the boot id, whatever the state of the fill.
  port::set_boot_id_for_tests("a boot of its own");
  ASSERT_TRUE(eventually([&] {
    char header[8] = {};
    const int fd = ::open(store_path_.c_str(), O_RDONLY);
    const bool formatted =
        fd >= 0 && pread(fd, header, 8, 0) == 8 && std::string(header, 8) == "TCSHSTR1";
    if (fd >= 0)
      close(fd);
    return formatted;
  }));
  kill(doomed, SIGKILL);
  wait_child(doomed, 60);
  std::unique_ptr<SharedStore> again(raw_open(&how, &error, 30000));
  ASSERT_NE(again, nullptr) << error;
  EXPECT_EQ(how, SharedOpen::kFresh);
}

TEST_F(SharedProcessTest, ADeadProcessIsReapedAndItsLocksRepaired) {
  auto store = open_store();
  ASSERT_NE(store, nullptr);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    auto own = open_store();
    put(own.get(), "g-child", "written");
    // Sent after the open and the write, so once the parent has read the byte the child is counted
    // and its value is stored.
    ASSERT_EQ(write(ready[1], "w", 1), 1);
    for (;;)
      pause();
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  EXPECT_EQ(store->processes(), 2);
  // SIGKILL lets no destructor run, so the child cannot leave the store by itself and its place
  // remains for reap_dead() to find.
  kill(child, SIGKILL);
  wait_child(child, 60);
  EXPECT_EQ(store->reap_dead(), 1);
  EXPECT_EQ(store->processes(), 1);
  // A death is counted once: the second pass finds nothing, and the processes_reaped figure below
  // stays at 1.
  EXPECT_EQ(store->reap_dead(), 0);
  EXPECT_EQ(store->stats().processes_reaped, 1);
  // Reaping removes the process, not its finished writes.
  EXPECT_EQ(get(store.get(), "g-child"), "written");
  expect_whole(store.get());
}

}  // namespace
}  // namespace tallowcask::testing
