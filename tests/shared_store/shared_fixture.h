// SharedStoreTest: a scratch folder with a shared store file in it, helpers that read a session
// back as a string, and a child-process runner whose wait has a deadline.
//
// Thread rules: the fixture's own calls on the test's thread; the store as SharedStore's.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "shared_store/shared_store.h"
#include "tests/store/counting_allocator.h"
#include "tests/support/temp_dir.h"

namespace tallowcask::testing {

class SharedStoreTest : public TempDirTest {
 protected:
  std::unique_ptr<SharedStore> open_store(int64_t max_bytes = int64_t{64} << 20,
                                          SharedOpen* how = nullptr, int64_t wait_ms = 30000) {
    SharedStoreOptions options;
    options.max_bytes = max_bytes;
    SharedOpen found;
    std::string error;
    std::unique_ptr<SharedStore> store(
        SharedStore::open(store_path_.c_str(), options, &found, &error, wait_ms));
    EXPECT_NE(store, nullptr) << error;
    if (store != nullptr && found == SharedOpen::kFresh)
      store->filled();
    if (how != nullptr)
      *how = found;
    return store;
  }

  // The session's bytes, or "<absent>".
  std::string get(SharedStore* store, const std::string& key, int64_t oldest_kept = kNoExpiry) {
    char* out = nullptr;
    int32_t length = -1;
    if (store->fetch(key.data(), static_cast<uint32_t>(key.size()), allocator_.allocator(), &out,
                     &length, oldest_kept) != 0)
      return "<absent>";
    std::string value(out, static_cast<size_t>(length));
    allocator_.free(out);
    return value;
  }

  int put(SharedStore* store, const std::string& key, const std::string& value,
          int64_t stamp = 1000, int64_t oldest_kept = kNoExpiry, EvictedKeys* evicted = nullptr) {
    return store->put(key.data(), static_cast<uint32_t>(key.size()), value.data(),
                      static_cast<int32_t>(value.size()), stamp, oldest_kept, evicted);
  }

  static void expect_whole(SharedStore* store) {
    std::string problem;
    int64_t leaked = -1;
    EXPECT_TRUE(store->check(&problem, &leaked)) << problem;
    EXPECT_EQ(leaked, 0);
  }

  // Runs body in a child process (its exit status: body's result); waits at most `seconds`,
  // killing it then. -1 when it did not exit normally in time.
  template <typename Body>
  static int in_child(Body body, int seconds = 60) {
    const pid_t pid = fork();
    if (pid == 0)
      _exit(body());
    return wait_child(pid, seconds);
  }

  static int wait_child(pid_t pid, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    for (;;) {
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid)
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "a child process did not end in " << seconds << " s";
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  CountingAllocator allocator_;
  const std::string store_path_ = path("sessions.store");
};

}  // namespace tallowcask::testing
