// Every step of a save failing at every call it makes: until the new dump is moved into place,
// the previous dump stays byte for byte, nothing temporary is left, and the message names the
// step that failed.
#include <gtest/gtest.h>

#include <string>

#include "dump_fixture.h"
#include "port/file_faults.h"

namespace tallowcask {
namespace {

using port::FileStep;
using testing::DumpTest;
using testing::ScratchStore;

struct StepCase {
  FileStep step;
  const char* name;
  const char* message_step;  // as the failure message names it
};

const StepCase kSteps[] = {
    {FileStep::kCreateTemp, "create temp", "fopen"},
    {FileStep::kWrite, "write", "write"},
    {FileStep::kShortWrite, "short write, then a full disk", "write"},
    {FileStep::kSync, "fsync", "sync"},
    {FileStep::kClose, "close", "close"},
    {FileStep::kReplace, "rename", "rename"},
    {FileStep::kSyncDirectory, "directory fsync", "sync"},
};

class SaveFaults : public DumpTest {
 protected:
  void TearDown() override {
    port::disarm_file_faults();
    DumpTest::TearDown();
  }

  // The previous dump and its companion, saved from other sessions.
  void make_previous() {
    ScratchStore old;
    ASSERT_EQ(old.store.put("old", "previous", 8, 7), 0);
    ASSERT_EQ(save_from(&old.store, path("dump")).rc, 0);
    previous_ = read_file(path("dump"));
    previous_sum_ = read_file(path("dump.sum"));
  }
  void restore_previous() {
    write_file(path("dump"), previous_);
    write_file(path("dump.sum"), previous_sum_);
  }

  std::string previous_;
  std::string previous_sum_;
};

TEST_F(SaveFaults, EveryStepAtEveryCall) {
  // Enough bytes for several writes of the writer's buffer.
  for (int i = 0; i < 40; ++i)
    set("s" + std::to_string(i), std::string(64 * 1024, static_cast<char>('a' + i % 26)));
  make_previous();

  // What a clean save does, step by step.
  restore_previous();
  port::disarm_file_faults();
  ASSERT_EQ(save(path("dump")).rc, 0);
  const std::string fresh = read_file(path("dump"));
  const std::string fresh_sum = read_file(path("dump.sum"));
  int64_t calls[static_cast<int>(FileStep::kCount)];
  for (const StepCase& c : kSteps)
    calls[static_cast<int>(c.step)] = port::file_step_calls(c.step);
  EXPECT_GE(calls[static_cast<int>(FileStep::kWrite)], 4);
  EXPECT_EQ(calls[static_cast<int>(FileStep::kCreateTemp)], 2);
  EXPECT_EQ(calls[static_cast<int>(FileStep::kReplace)], 2);

  int cases = 0;
  for (const StepCase& c : kSteps) {
    const int64_t total = calls[static_cast<int>(c.step)];
    for (int64_t n = 1; n <= total; ++n) {
      SCOPED_TRACE(std::string(c.name) + " failing at call " + std::to_string(n) + " of " +
                   std::to_string(total));
      ++cases;
      restore_previous();
      port::arm_file_fault(c.step, n);
      const auto out = save(path("dump"));
      port::disarm_file_faults();
      const bool companion_rename = c.step == FileStep::kReplace && n == 2;
      const bool last_directory_sync = c.step == FileStep::kSyncDirectory && n == total;
      if (companion_rename) {
        // The dump is in place; only its companion is missing, which a load accepts.
        EXPECT_EQ(out.rc, 0);
        EXPECT_EQ(read_file(path("dump")), fresh);
        EXPECT_EQ(listing(), "dump;");
        EXPECT_NE(out.err.find("could not put its companion"), std::string::npos) << out.err;
        continue;
      }
      EXPECT_EQ(out.rc, -1);
      EXPECT_TRUE(out.err.starts_with("Unable to save session data (" +
                                      std::string(c.message_step) + " failed for " + path("dump")))
          << out.err;
      if (last_directory_sync) {
        // Moved into place; only its durability is in doubt, and the message says so.
        EXPECT_EQ(read_file(path("dump")), fresh);
        EXPECT_EQ(read_file(path("dump.sum")), fresh_sum);
        EXPECT_NE(out.err.find("after a power loss"), std::string::npos) << out.err;
        EXPECT_EQ(listing(), "dump;dump.sum;");
        continue;
      }
      EXPECT_EQ(read_file(path("dump")), previous_);
      EXPECT_NE(out.err.find("the previous dump is unchanged"), std::string::npos) << out.err;
      // The old companion goes before the move; a dump without one loads unchecked.
      const std::string names = listing();
      EXPECT_TRUE(names == "dump;dump.sum;" || names == "dump;") << names;
      if (names == "dump;dump.sum;") {
        EXPECT_EQ(read_file(path("dump.sum")), previous_sum_);
      }
    }
  }
  EXPECT_GE(cases, 14);

  // A write that comes back short without an error is simply continued, at any call.
  for (int64_t n = 1; n <= calls[static_cast<int>(FileStep::kWrite)]; ++n) {
    SCOPED_TRACE("partial write at call " + std::to_string(n));
    restore_previous();
    port::arm_file_fault(FileStep::kPartialWrite, n);
    const auto out = save(path("dump"));
    port::disarm_file_faults();
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(read_file(path("dump")), fresh);
    EXPECT_EQ(read_file(path("dump.sum")), fresh_sum);
  }
}

}  // namespace
}  // namespace tallowcask
