// Many threads of mixed reads, writes, touches, erases and sweeps on a few hundred keys. Every
// value names its key and writer and carries a body derived from both, so a torn, foreign or freed
// value shows up as a mismatch (or, under the sanitizers, as a report).
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>

#include "store/expire.h"
#include "store_fixture.h"
#include "tests/support/test_threads.h"

namespace tallowcask {
namespace {

using testing::StoreTest;

constexpr int64_t kNow = 1'700'000'000;

std::string key_for(int n) {
  static const char kFirst[] = "0123456789abcdefXz";
  return std::string(1, kFirst[n % 18]) + "key" + std::to_string(n);
}

std::string value_for(const std::string& key, int writer, int seq) {
  std::string head = key + "|" + std::to_string(writer) + "|" + std::to_string(seq) + "|";
  std::string body(static_cast<size_t>((writer * 131 + seq) % 700), '\0');
  for (size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>(head[i % head.size()] + i);
  return head + body;
}

bool plausible(const std::string& key, const std::string& value) {
  if (value.rfind(key + "|", 0) != 0)
    return false;
  const size_t a = key.size() + 1, b = value.find('|', a), c = value.find('|', b + 1);
  if (b == std::string::npos || c == std::string::npos)
    return false;
  return value == value_for(key, std::stoi(value.substr(a, b - a)),
                            std::stoi(value.substr(b + 1, c - b - 1)));
}

TEST_F(StoreTest, MixedOperationsFromSixteenThreads) {
  constexpr int kThreads = 16, kKeys = 300, kOps = 20000;
  std::atomic<long> bad{0}, hits{0};
  testing::TestThreads threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.start([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int seq = 0; seq < kOps; ++seq) {
        const std::string key = key_for(static_cast<int>(rng() % kKeys));
        const unsigned op = rng() % 100;
        if (op < 60) {
          if (auto value = get(key)) {
            hits++;
            if (!plausible(key, *value))
              bad++;
            // Unchanged bytes written back: the in-place stamp refresh, racing the sweeps.
            if (op < 10) {
              store_.touch(key.c_str(), value->data(), static_cast<int32_t>(value->size()),
                           kNow - static_cast<int64_t>(rng() % 100));
            }
          }
        } else if (op < 90) {
          const std::string value = value_for(key, t, seq);
          store_.put(key.c_str(), value.data(), static_cast<int32_t>(value.size()),
                     kNow - static_cast<int64_t>(rng() % 100));
        } else if (op < 99) {
          store_.erase(key.c_str());
        } else {
          expire_at(&store_, 50, kNow);
        }
      }
    });
  }
  threads.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(hits.load(), 0);
  for (int n = 0; n < kKeys; ++n) {
    if (auto value = get(key_for(n))) {
      EXPECT_TRUE(plausible(key_for(n), *value));
    }
  }
}

}  // namespace
}  // namespace tallowcask
