// StoreTest: a fresh store per test, with request memory that must be balanced at the end, and
// helpers that read a session back as a std::string.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "counting_allocator.h"
#include "store/session_store.h"
#include "store_peek.h"

namespace tallowcask::testing {

class StoreTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(memory_.live_blocks(), 0) << "request memory leaked"; }

  std::optional<std::string> get(const std::string& key) {
    char* bytes = nullptr;
    int32_t length = -7;
    if (store_.fetch(key.c_str(), memory_.allocator(), &bytes, &length) != 0) {
      EXPECT_EQ(bytes, nullptr);  // outputs untouched
      EXPECT_EQ(length, -7);
      return std::nullopt;
    }
    std::string value(bytes, static_cast<size_t>(length));
    memory_.free(bytes);
    return value;
  }

  void set(const std::string& key, const std::string& value, int64_t stamp = 1000) {
    ASSERT_EQ(store_.put(key.c_str(), value.data(), static_cast<int32_t>(value.size()), stamp), 0);
  }

  // The record currently stored under key (null if none), looked at directly.
  const SessionRecord* record_of(const std::string& key) { return peek(store_, key); }

  CountingAllocator memory_;
  SessionStore store_;
};

}  // namespace tallowcask::testing
