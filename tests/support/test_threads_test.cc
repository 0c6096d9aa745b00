// TestThreads: what goes wrong on a test's threads is reported, and the test program goes on.
#include "tests/support/test_threads.h"

#include <gtest/gtest-spi.h>

#include <stdexcept>

namespace tallowcask::testing {
namespace {

void body_throws() {
  TestThreads threads;
  threads.start([] { throw std::runtime_error("boom"); });
  threads.join();
}

// The test's own thread gives up early while its threads still run: they are stopped and joined
// instead of ending the process.
void gives_up_while_threads_run() {
  TestThreads threads;
  for (int i = 0; i < 4; ++i) {
    threads.start([&threads] {
      while (!threads.stopping())
        std::this_thread::yield();
    });
  }
  ASSERT_TRUE(false) << "given up";
}

TEST(TestThreads, AnExceptionInABodyIsReportedAsAFailure) {
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(body_throws(), "a test thread threw: boom");
}

TEST(TestThreads, AnEarlyReturnStopsAndJoinsTheThreads) {
  EXPECT_FATAL_FAILURE(gives_up_while_threads_run(), "given up");
}

TEST(TestThreads, AFailedExpectationOnAnotherThreadIsTheTests) {
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      TestThreads::run_on_another_thread([] { EXPECT_EQ(1, 2) << "on another thread"; }),
      "on another thread");
}

}  // namespace
}  // namespace tallowcask::testing
