// DumpTest: a fresh store and a scratch directory of its own per test (TempDirTest), with helpers
// that build raw dump bytes independently of the writer, run save/load with standard error
// captured, and look stored sessions up directly.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "dump/session_dump.h"
#include "store/session_store.h"
#include "tests/store/store_peek.h"
#include "tests/support/temp_dir.h"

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

class DumpTest : public TempDirTest {
 protected:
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
  // With `inserters` threads storing the records (0: the loading thread alone).
  static Outcome load_with(SessionStore* store, const std::string& file, int inserters) {
    ::testing::internal::CaptureStderr();
    const int rc = load_dump_with(store, file.c_str(), inserters);
    return {rc, ::testing::internal::GetCapturedStderr()};
  }

  SessionStore store_;
};

}  // namespace tallowcask::testing
