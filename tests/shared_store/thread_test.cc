// Threads of one process on one store (run under ThreadSanitizer and AddressSanitizer by their
// suites): each thread's own keys read back as it last wrote them, keys all threads share read
// back as one of the values written, and the store is whole afterwards.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/shared_store/shared_fixture.h"
#include "tests/support/test_threads.h"

namespace tallowcask::testing {
namespace {

class SharedThreadTest : public SharedStoreTest {};

TEST_F(SharedThreadTest, ThreadsKeepTheirOwnKeysAndShareTheOthers) {
  // A small cap, so that writers also evict and grow the file and tables while others read.
  for (int64_t cap : {int64_t{64} << 20, int64_t{3} << 20}) {
    SCOPED_TRACE(cap);
    std::filesystem::remove(store_path_);
    auto store = open_store(cap);
    ASSERT_NE(store, nullptr);
    constexpr int kThreads = 8;
    constexpr int kOps = 20000;
    const bool capped = cap < (int64_t{8} << 20);
    TestThreads threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.start([&, t] {
        std::mt19937 random(t);
        std::vector<std::string> mine(64);
        for (int op = 0; op < kOps; ++op) {
          const int k = static_cast<int>(random() % 64);
          const std::string own =
              "0123456789abcdef"[k % 16] + std::to_string(t) + "-" + std::to_string(k);
          const std::string shared = "s" + std::to_string(k % 8);
          const std::string value = std::to_string(t) + ":" + std::string(random() % 2000, 'v');
          switch (random() % 6) {
            case 0:
            case 1:
              if (put(store.get(), own, value) == 0)
                mine[k] = value;
              break;
            case 2:
              store->erase(own.data(), static_cast<uint32_t>(own.size()));
              mine[k].clear();
              break;
            case 3: {
              const std::string got = get(store.get(), own);
              // Under the cap a key may have been evicted; never another value.
              if (!(capped && got == "<absent>")) {
                EXPECT_EQ(got, mine[k].empty() ? "<absent>" : mine[k]);
              }
              break;
            }
            case 4:
              put(store.get(), shared, value);
              break;
            default: {
              const std::string got = get(store.get(), shared);
              EXPECT_TRUE(got == "<absent>" || got.find(':') != std::string::npos) << got;
            }
          }
        }
      });
    }
    threads.join();
    expect_whole(store.get());
    EXPECT_EQ(allocator_.live_blocks(), 0);
  }
}

}  // namespace
}  // namespace tallowcask::testing
