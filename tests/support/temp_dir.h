// TempDir: a scratch directory of one test's own, made empty with it and removed with all it
// holds when it goes. Its name carries the test's name and a random part, since test programs run
// in parallel processes sharing the temporary folder. TempDirTest: the fixture base of tests that
// work in one (dir_), with the whole-file helpers they use on what they put there.
//
// Thread rules: make and destroy it on the test's thread; its path may be read from any.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace tallowcask::testing {

class TempDir {
 public:
  // Only its owner may write it, whatever the umask: a folder others may write is refused as a
  // save folder.
  TempDir() : path_(fresh_path()) {
    std::filesystem::create_directories(path_);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }
  ~TempDir() {
    std::error_code ignored;  // a test may have left it unremovable (a folder made read-only)
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The names it holds, sorted, each followed by ';' ("" when empty).
  std::string listing() const {
    std::vector<std::string> sorted;
    for (const auto& entry : std::filesystem::directory_iterator(path_))
      sorted.push_back(entry.path().filename().string());
    std::sort(sorted.begin(), sorted.end());
    std::string names;
    for (const auto& name : sorted)
      names += name + ";";
    return names;
  }

 private:
  // tallowcask-SUITE-TEST-RANDOM in the temporary folder, the names' other characters as '_'.
  static std::filesystem::path fresh_path() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info == nullptr ? std::string("outside-a-test")
                                       : std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c)))
        c = '_';
    }
    return std::filesystem::temp_directory_path() /
           ("tallowcask-" + name + "-" + std::to_string(std::random_device{}()));
  }

  std::filesystem::path path_;
};

class TempDirTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string listing() const { return temp_dir_.listing(); }

  // Read whole, in one block: the dump tests read files of megabytes many times, and a character
  // at a time that takes seconds under the sanitizers.
  static std::string read_file(const std::string& file) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in)
      return {};
    std::string bytes(static_cast<size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
  }
  static void write_file(const std::string& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  }

  TempDir temp_dir_;
  const std::filesystem::path dir_ = temp_dir_.path();
};

}  // namespace tallowcask::testing
