#include <gtest/gtest.h>

#include <string>

#include "colliding_ids.h"
#include "store_fixture.h"
#include "tests/support/test_threads.h"

namespace tallowcask {
namespace {

using testing::StoreTest;

TEST_F(StoreTest, PutFetchEraseSemantics) {
  EXPECT_EQ(get("abc"), std::nullopt);
  EXPECT_EQ(store_.erase("abc"), 0);  // erasing what is not stored is fine

  set("abc", "first", 10);
  set("abd", std::string("bin\0ary\xff", 8), 11);
  EXPECT_EQ(get("abc"), "first");
  EXPECT_EQ(get("abd"), std::string("bin\0ary\xff", 8));
  EXPECT_EQ(get("ab"), std::nullopt);  // keys match exactly, not by prefix

  set("abc", "second", 20);  // replace: bytes and stamp
  EXPECT_EQ(get("abc"), "second");
  EXPECT_EQ(record_of("abc")->stamp, 20);

  EXPECT_EQ(store_.erase("abc"), 0);
  EXPECT_EQ(get("abc"), std::nullopt);
  EXPECT_EQ(get("abd"), std::string("bin\0ary\xff", 8));
}

TEST_F(StoreTest, ZeroLengthValueIsStoredNotMissing) {
  set("e0", "");
  EXPECT_EQ(record_of("e0")->length, 0);
  char* bytes = nullptr;
  int32_t length = -1;
  ASSERT_EQ(store_.fetch("e0", memory_.allocator(), &bytes, &length), 0);
  EXPECT_EQ(length, 0);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes[0], '\0');  // an empty, terminated string from request memory
  memory_.free(bytes);
}

TEST_F(StoreTest, KeysLandInTheShardOfTheirFirstByte) {
  for (const std::string key : {"7x", "c", "A", "z", "-", "\x80\x81", ""}) {
    set(key, "v:" + key);
    EXPECT_NE(record_of(key), nullptr) << key;  // looked up in shard_of(key) only
    EXPECT_EQ(get(key), "v:" + key);
  }
  EXPECT_EQ(testing::shard_size(store_, 15), 5u);
  EXPECT_EQ(testing::shard_size(store_, 7), 1u);
  EXPECT_EQ(testing::shard_size(store_, 12), 1u);
}

TEST_F(StoreTest, NegativeLengthIsRefusedAndKeepsTheOldValue) {
  set("k", "kept");
  EXPECT_EQ(store_.put("k", "x", -1, 5), -1);
  EXPECT_EQ(get("k"), "kept");
}

TEST_F(StoreTest, ContainsSeesStoredKeysOnly) {
  set("a1", "");
  EXPECT_TRUE(store_.contains("a1"));
  EXPECT_FALSE(store_.contains("a2"));
  store_.erase("a1");
  EXPECT_FALSE(store_.contains("a1"));
}

TEST_F(StoreTest, TouchRefreshesTheStampInPlaceWhenBytesAreUnchanged) {
  set("t", "same", 100);
  const SessionRecord* before = record_of("t");
  ASSERT_EQ(store_.touch("t", "same", 4, 200), 0);
  EXPECT_EQ(record_of("t"), before);  // nothing copied
  EXPECT_EQ(record_of("t")->stamp, 200);

  ASSERT_EQ(store_.touch("t", "diff", 4, 300), 0);  // changed bytes: an ordinary write
  EXPECT_EQ(get("t"), "diff");
  EXPECT_EQ(record_of("t")->stamp, 300);

  ASSERT_EQ(store_.touch("new", "v", 1, 400), 0);  // absent: stored
  EXPECT_EQ(get("new"), "v");
}

TEST_F(StoreTest, WriteOnOneThreadIsReadOnAnother) {
  testing::TestThreads::run_on_another_thread([&] { set("5abc", "from another thread"); });
  std::optional<std::string> seen;
  testing::TestThreads::run_on_another_thread([&] { seen = get("5abc"); });
  EXPECT_EQ(seen, "from another thread");
}

// Client-chosen ids that all share one key_hash must not break the store (nor pile up in one
// bucket: see TableHash).
TEST_F(StoreTest, FiftyThousandCollidingIds) {
  const auto ids = testing::colliding_ids(50000);
  for (const auto& id : ids)
    set(id, "v" + id);
  EXPECT_EQ(testing::shard_size(store_, 15), ids.size());
  for (size_t n = 0; n < ids.size(); n += 97)
    ASSERT_EQ(get(ids[n]), "v" + ids[n]);
  for (size_t n = 0; n < ids.size(); n += 2)
    store_.erase(ids[n].c_str());
  for (size_t n = 0; n < ids.size(); ++n) {
    ASSERT_EQ(store_.contains(ids[n].c_str()), n % 2 == 1) << n;
  }
}

// A shard sized beforehand takes that many sessions without its tables growing (so without
// their arrays changing), keeps what it held, and is never made smaller; other shards stay as
// they were.
TEST_F(StoreTest, ReservingAShardSizesItsTablesOnce) {
  set("3early", "kept");
  const int64_t tables_before = store_.table_bytes();
  store_.reserve(3, 4000);
  const int64_t reserved = store_.table_bytes();
  EXPECT_GT(reserved, tables_before);
  EXPECT_EQ(get("3early"), "kept");
  for (int n = 0; n < 4000; ++n)
    set("3k" + std::to_string(n), "v");
  EXPECT_EQ(store_.table_bytes(), reserved) << "a table grew after all";
  store_.reserve(3, 10);  // never smaller
  EXPECT_EQ(store_.table_bytes(), reserved);
  for (int n = 0; n < 4000; n += 401)
    ASSERT_EQ(get("3k" + std::to_string(n)), "v");
  EXPECT_EQ(testing::shard_size(store_, 3), 4001u);
  EXPECT_EQ(testing::shard_size(store_, 4), 0u);
}

}  // namespace
}  // namespace tallowcask
