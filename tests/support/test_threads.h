// TestThreads: the threads of one multi-threaded test, so that whatever goes wrong in one is
// reported as the test's failure and the test program goes on to its next test.
//
// An exception escaping a thread's body becomes a test failure instead of std::terminate, and
// every thread is asked to stop and is joined when the group goes out of scope, also when an
// ASSERT in the test's own thread returned from the test early (a std::thread still joinable
// when it is destroyed ends the whole process). Bodies that loop until told to stop ask
// stopping(); a body that waits for something the test's thread may never do must wait on
// stopping() as well.
//
// Thread rules: start, stop and join from the test's thread. Bodies run on their own threads and
// may use stopping() and GoogleTest's EXPECT_* and ADD_FAILURE, which are thread-safe; an
// ASSERT_* in a body ends that body only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

namespace tallowcask::testing {

class TestThreads {
 public:
  TestThreads() = default;
  TestThreads(const TestThreads&) = delete;
  TestThreads& operator=(const TestThreads&) = delete;
  ~TestThreads() {
    stop();
    join();
  }

  // Runs body() on a new thread.
  template <typename Body>
  void start(Body body) {
    threads_.emplace_back([body = std::move(body)]() mutable { run_reporting(body); });
  }

  // Runs body() on a new thread and waits for it.
  template <typename Body>
  static void run_on_another_thread(Body body) {
    std::thread([&body] { run_reporting(body); }).join();
  }

  bool stopping() const { return stop_.load(std::memory_order_acquire); }
  void stop() { stop_.store(true, std::memory_order_release); }

  // Waits for every thread started so far.
  void join() {
    for (auto& thread : threads_) {
      if (thread.joinable())
        thread.join();
    }
    threads_.clear();
  }

 private:
  template <typename Body>
  static void run_reporting(Body& body) {
    try {
      body();
    } catch (const std::exception& error) {
      ADD_FAILURE() << "a test thread threw: " << error.what();
    } catch (...) {
      ADD_FAILURE() << "a test thread threw something that is not a std::exception";
    }
  }

  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace tallowcask::testing
