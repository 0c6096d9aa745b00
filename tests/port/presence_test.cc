// The presence bytes of a lock file: each holder takes a byte of its own, sees whether any
// other is held, and is gone from the others' view once its file is closed. Two handles in one
// process stand for two processes (their locks are the open file's, on every platform).
#include <gtest/gtest.h>

#include "port/log_file.h"
#include "tests/support/temp_dir.h"

namespace tallowcask::port {
namespace {

constexpr int64_t kFirst = 2;
constexpr int64_t kCount = 4;

class PresenceTest : public testing::TempDirTest {
 protected:
  LockFile open() {
    LockFile file;
    EXPECT_EQ(open_lock_file(path("sessions.lock").c_str(), &file), 0);
    return file;
  }
};

TEST_F(PresenceTest, HoldersSeeEachOtherUntilOneCloses) {
  LockFile a = open();
  LockFile b = open();
  LockFile looker = open();  // holds no byte
  EXPECT_EQ(others_hold(looker, kFirst, kCount, -1), 0) << "no one holds a byte yet";
  const int64_t a_slot = lock_free_slot(a, kFirst, kCount);
  EXPECT_EQ(a_slot, kFirst);
  EXPECT_EQ(others_hold(a, kFirst, kCount, a_slot), 0) << "its own byte is not another's";
  EXPECT_EQ(others_hold(looker, kFirst, kCount, -1), 1);
  const int64_t b_slot = lock_free_slot(b, kFirst, kCount);
  EXPECT_EQ(b_slot, kFirst + 1) << "a held byte is not taken twice";
  EXPECT_EQ(others_hold(a, kFirst, kCount, a_slot), 1);
  EXPECT_EQ(others_hold(b, kFirst, kCount, b_slot), 1);
  // The locks of the writers' bytes before the range are not presence.
  EXPECT_EQ(lock_slot(looker, 0, LockMode::kExclusive, false), 0);
  close_lock_file(&a);
  EXPECT_EQ(others_hold(b, kFirst, kCount, b_slot), 0) << "a closed holder still looks alive";
  EXPECT_EQ(lock_free_slot(looker, kFirst, kCount), kFirst) << "its byte is free again";
  EXPECT_EQ(others_hold(b, kFirst, kCount, b_slot), 1);
  close_lock_file(&b);
  close_lock_file(&looker);
}

TEST_F(PresenceTest, ARangeWhollyHeldHasNoFreeSlot) {
  LockFile holders[kCount];
  for (int64_t i = 0; i < kCount; ++i) {
    holders[i] = open();
    ASSERT_EQ(lock_free_slot(holders[i], kFirst, kCount), kFirst + i);
  }
  LockFile late = open();
  EXPECT_EQ(lock_free_slot(late, kFirst, kCount), -1);
  EXPECT_EQ(others_hold(late, kFirst, kCount, -1), 1);
  // Looks, tried at once by several holders, never see each other's look as a holder.
  for (int64_t i = 0; i < kCount; ++i)
    EXPECT_EQ(others_hold(holders[i], kFirst, kCount, kFirst + i), 1);
  for (LockFile& holder : holders)
    close_lock_file(&holder);
  EXPECT_EQ(others_hold(late, kFirst, kCount, -1), 0);
  close_lock_file(&late);
}

}  // namespace
}  // namespace tallowcask::port
