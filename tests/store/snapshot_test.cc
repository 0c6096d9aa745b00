// Snapshots: every record of a shard with a reference taken, under the shard's shared lock.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "store_fixture.h"
#include "tests/support/test_threads.h"

namespace tallowcask {
namespace {

using testing::StoreTest;
using testing::TestThreads;

TEST_F(StoreTest, SnapshotHoldsEveryRecordOfItsShardOnly) {
  std::set<std::string> in_three;
  for (int n = 0; n < 2000; ++n) {
    const std::string key = std::to_string(n % 16 < 10 ? n % 10 : 3) + "k" + std::to_string(n);
    set(key, "v" + key, n);
    if (key[0] == '3')
      in_three.insert(key);
  }
  ShardSnapshot snapshot;
  ASSERT_EQ(store_.snapshot_shard(3, &snapshot), 0);
  std::set<std::string> seen;
  for (const SnapshotEntry& entry : snapshot) {
    const std::string key(entry.record->key(), entry.record->key_length);
    EXPECT_EQ(testing::value_of(entry.record), "v" + key);
    EXPECT_EQ(entry.stamp, entry.record->stamp);
    seen.insert(key);
  }
  EXPECT_EQ(seen, in_three);
  ASSERT_EQ(store_.snapshot_shard(4, &snapshot), 0);  // reuses the array; drops the old references
  EXPECT_LT(snapshot.size(), in_three.size());
  ASSERT_EQ(store_.snapshot_shard(11, &snapshot), 0);
  EXPECT_EQ(snapshot.size(), 0u);
}

// Snapshots taken while other threads refresh stamps in place (touch with unchanged bytes),
// replace records and erase them: each snapshot holds every key at most once, each with bytes
// and a stamp some writer gave it, and ThreadSanitizer sees no race on a stamp.
TEST_F(StoreTest, SnapshotWhileTouchChangesStamps) {
  constexpr int kKeys = 200;
  auto key_of = [](int n) { return "7s" + std::to_string(n); };
  for (int n = 0; n < kKeys; ++n)
    set(key_of(n), "body", 1);
  TestThreads writers;
  for (int w = 0; w < 4; ++w) {
    writers.start([&, w] {
      for (int64_t round = 2; !writers.stopping(); ++round) {
        const std::string key = key_of(static_cast<int>((round * 7 + w) % kKeys));
        if (w == 3 && round % 5 == 0) {
          store_.put(key.c_str(), "body", 4, round);  // a new record, same bytes
        } else if (w == 3 && round % 13 == 0) {
          store_.erase(key.c_str());
        } else {
          store_.touch(key.c_str(), "body", 4, round);  // the stamp, in place
        }
      }
    });
  }
  ShardSnapshot snapshot;
  for (int s = 0; s < 300; ++s) {
    ASSERT_EQ(store_.snapshot_shard(7, &snapshot), 0);
    std::set<std::string> seen;
    for (const SnapshotEntry& entry : snapshot) {
      EXPECT_TRUE(seen.insert(std::string(entry.record->key(), entry.record->key_length)).second);
      EXPECT_EQ(testing::value_of(entry.record), "body");
      EXPECT_GE(entry.stamp, 1);
    }
    EXPECT_LE(snapshot.size(), static_cast<uint32_t>(kKeys));
  }
}

}  // namespace
}  // namespace tallowcask
