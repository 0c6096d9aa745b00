// StoreTest: a fresh store per test, destroyed afterwards, with request memory that must be
// balanced at the end, and helpers that read a session back as a std::string.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "request_memory.h"
#include "store/session_store.h"

namespace tallowcask::testing {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { create(&store_); }
  void TearDown() override {
    destroy(&store_);
    EXPECT_EQ(memory_.live_blocks(), 0) << "request memory leaked";
  }

  std::optional<std::string> get(const std::string& key) {
    char* bytes = nullptr;
    int32_t length = -7;
    if (fetch(&store_, key.c_str(), memory_.allocator(), &bytes, &length) != 0) {
      EXPECT_EQ(bytes, nullptr);  // outputs untouched
      EXPECT_EQ(length, -7);
      return std::nullopt;
    }
    std::string value(bytes, static_cast<size_t>(length));
    memory_.free(bytes);
    return value;
  }

  void set(const std::string& key, const std::string& value, int64_t stamp = 1000) {
    ASSERT_EQ(put(&store_, key.c_str(), value.data(), static_cast<int32_t>(value.size()), stamp),
              0);
  }

  // The record currently stored under key (null if none), looked at directly.
  SessionRecord* record_of(const std::string& key) {
    const int32_t shard = shard_of(key.c_str());
    return store_.tables[shard]->find(key.data(), static_cast<uint32_t>(key.size()));
  }

  SessionStore store_;
  RequestMemory memory_;
};

}  // namespace tallowcask::testing
