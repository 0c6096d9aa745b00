// DumpTest: a fresh store and a scratch directory of its own per test (tests run in parallel
// processes), with helpers that build raw dump bytes independently of the writer, read and write
// whole files, run save/load with standard error captured, and look stored sessions up directly.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "dump/session_dump.h"
#include "store/session_store.h"
#include "tests/store/store_peek.h"

namespace tallowcask::testing {

inline const std::string kHeader = "In-memory session dump\n";

inline std::string le_bytes(uint64_t value, int count) {
  std::string out;
  for (int i = 0; i < count; ++i)
    out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// One record as the format lays it out; the lengths can be given to forge bad ones.
inline std::string record_bytes(const std::string& key, int64_t stamp, const std::string& data) {
  return le_bytes(key.size(), 4) + key + le_bytes(static_cast<uint64_t>(stamp), 8) +
         le_bytes(data.size(), 4) + data;
}

// A second store, for loading what the fixture's store saved.
struct ScratchStore {
  SessionStore store;
};

struct Outcome {
  int rc;
  std::string err;  // what went to standard error
};

class DumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c)))
        c = '_';
    }
    dir_ = std::filesystem::temp_directory_path() /
           ("tallowcask-" + name + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  void set(const std::string& key, const std::string& value, int64_t stamp = 1000) {
    ASSERT_EQ(store_.put(key.c_str(), value.data(), static_cast<int32_t>(value.size()), stamp), 0);
  }

  // The record stored under `key`, looked up in the shard its first byte names; null if none.
  static const SessionRecord* stored_in(SessionStore* store, const std::string& key) {
    return peek(*store, key);
  }
  const SessionRecord* stored(const std::string& key) { return stored_in(&store_, key); }

  static std::string value_of(const SessionRecord* record) { return testing::value_of(record); }

  static uint32_t stored_count(SessionStore* store) { return static_cast<uint32_t>(store->size()); }

  static std::string read_file(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write_file(const std::string& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  }

  // The names in the scratch directory, sorted.
  std::string listing() const {
    std::string names;
    std::vector<std::string> sorted;
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
      sorted.push_back(entry.path().filename().string());
    std::sort(sorted.begin(), sorted.end());
    for (const auto& name : sorted)
      names += name + ";";
    return names;
  }

  // "missing", "regular" or "other", for a name in the scratch directory.
  std::string path_kind_of(const std::string& name) const {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(dir_ / name, error);
    if (!std::filesystem::exists(status))
      return "missing";
    return std::filesystem::is_regular_file(status) ? "regular" : "other";
  }
  size_t count_names_starting(const std::string& prefix) const {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
      count += entry.path().filename().string().starts_with(prefix) ? 1 : 0;
    return count;
  }
  void remove_names_starting(const std::string& prefix) const {
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      if (entry.path().filename().string().starts_with(prefix))
        std::filesystem::remove(entry.path());
    }
  }

  Outcome save(const std::string& file) { return save_from(&store_, file); }
  static Outcome save_from(SessionStore* store, const std::string& file) {
    ::testing::internal::CaptureStderr();
    const int rc = save_dump(store, file.c_str());
    return {rc, ::testing::internal::GetCapturedStderr()};
  }
  Outcome load(const std::string& file) { return load_into(&store_, file); }
  static Outcome load_into(SessionStore* store, const std::string& file) {
    ::testing::internal::CaptureStderr();
    const int rc = load_dump(store, file.c_str());
    return {rc, ::testing::internal::GetCapturedStderr()};
  }

  SessionStore store_;
  std::filesystem::path dir_;
};

}  // namespace tallowcask::testing
