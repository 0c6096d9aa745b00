#include <gtest/gtest.h>

#include <string>

#include "dump_fixture.h"

namespace tallowcask {
namespace {

using testing::DumpTest;
using testing::kHeader;
using testing::record_bytes;

TEST_F(DumpTest, UncreatableFileReportsFopenAndCreatesNothing) {
  set("a1", "value");
  for (const std::string& target : {path("no-such-dir/dump"), std::string()}) {
    const auto out = save(target);
    EXPECT_EQ(out.rc, -1);
    EXPECT_TRUE(out.err.starts_with("Unable to save session data (fopen failed for " + target +
                                    ")\ntallowcask: "))
        << out.err;
  }
  EXPECT_EQ(listing(), "");
}

// A save replaces the old dump whole and leaves no temporary file beside it.
TEST_F(DumpTest, SaveReplacesTheOldDump) {
  write_file(path("dump"), kHeader + record_bytes("old", 1, "old"));
  set("a1", "new", 2);
  ASSERT_EQ(save(path("dump")).rc, 0);
  EXPECT_EQ(read_file(path("dump")), kHeader + record_bytes("a1", 2, "new"));
  EXPECT_EQ(listing(), "dump;dump.sum;");
}

// A save never replaces what is not a regular file (here a directory stands in its place): it
// fails, says so, and leaves nothing behind.
TEST_F(DumpTest, FailedReplaceRemovesTheTemporaryFile) {
  std::filesystem::create_directory(path("dump"));
  write_file(path("dump/inside"), "untouched");
  set("a1", "value");
  const auto out = save(path("dump"));
  EXPECT_EQ(out.rc, -1);
  EXPECT_TRUE(out.err.starts_with("Unable to save session data (fopen failed for " + path("dump") +
                                  ")\ntallowcask: not saving to " + path("dump") +
                                  ": it is not a regular file"))
      << out.err;
  EXPECT_EQ(listing(), "dump;");
  EXPECT_EQ(read_file(path("dump/inside")), "untouched");
}

}  // namespace
}  // namespace tallowcask
