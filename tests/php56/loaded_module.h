// LoadedModule: a test fixture that loads a fresh instance of the module library through the
// stand-in host, as a new host process would, and fails the test if any request leaked request
// memory or freed memory it did not own.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "php56/standin/engine_control.h"
#include "php56/standin/host.h"
#include "php56/standin/process_id.h"
#include "php56/standin/session_request.h"

namespace tallowcask::testing {

using standin::Configuration;
using standin::SessionRequest;

class LoadedModule : public ::testing::Test {
 protected:
  void SetUp() override { engine_reset_reports(); }

  void TearDown() override {
    EXPECT_EQ(engine_leaked_blocks(), 0) << "request blocks the module did not free";
    EXPECT_EQ(engine_bad_frees(), 0) << "frees of blocks the request did not own";
    std::error_code kept;  // Windows keeps a loaded module copy from being removed
    // The dump leaves its companion and kept files beside it: "<path>.sum", "<path>.damaged-...".
    for (const auto& path : temp_files_) {
      std::filesystem::remove(path, kept);
      const auto name = std::filesystem::path(path).filename().string() + ".";
      for (const auto& entry :
           std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), kept)) {
        if (entry.path().filename().string().starts_with(name))
          std::filesystem::remove(entry.path(), kept);
      }
    }
  }

  // Loads a new instance of the module (its own store and globals) and starts it.
  void start_fresh(standin::StandinHost& host, const Configuration& configuration = {}) {
    const std::string copy = standin::fresh_module_copy(TALLOWCASK_MODULE_PATH, test_name());
    ASSERT_FALSE(copy.empty());
    keep_for_removal(copy);
    ASSERT_EQ(host.load(copy), "");
    ASSERT_EQ(host.start(configuration), "");
  }

  void start_fresh(const Configuration& configuration = {}) { start_fresh(host_, configuration); }

  const SessionModule* handler() const { return host_.handler(); }

  // A path in the temporary folder no other test or process uses; removed after the test.
  std::string temp_path(const std::string& name) {
    const auto path =
        std::filesystem::temp_directory_path() /
        ("tallowcask-" + test_name() + "-" + std::to_string(standin::process_id()) + "-" + name);
    std::error_code error;
    std::filesystem::remove_all(path, error);
    temp_files_.push_back(path.string());
    return path.string();
  }

  // Removes `path` after the test.
  void keep_for_removal(const std::string& path) { temp_files_.push_back(path); }

  static Configuration dump_at(const std::string& path) { return {{"tallowcask.save_path", path}}; }

  static std::string test_name() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  standin::StandinHost host_;

 private:
  std::vector<std::string> temp_files_;
};

}  // namespace tallowcask::testing
