#include "store/shard_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "colliding_ids.h"
#include "store/session_key.h"

namespace tallowcask {
namespace {

// The table never looks inside records, so distinct addresses stand in for them.
SessionRecord* fake_record(size_t n) {
  return reinterpret_cast<SessionRecord*>(0x1000 + 16 * n);
}

struct Keyed {
  std::string key;
  uint32_t length() const { return static_cast<uint32_t>(key.size()); }
  uint32_t hash() const { return key_hash(key.data(), length()); }
};

void add(ShardTable& table, const std::string& key, SessionRecord* record,
         SessionRecord* expected_old = nullptr) {
  Keyed k{key};
  SessionRecord* old = reinterpret_cast<SessionRecord*>(1);
  ASSERT_EQ(table.add_or_update(key.data(), k.length(), k.hash(), record, &old), 0);
  EXPECT_EQ(old, expected_old) << key;
}

std::vector<std::string> walk(const ShardTable& table) {
  std::vector<std::string> keys;
  for (auto pos = table.first(); !ShardTable::at_end(pos); pos = ShardTable::next(pos)) {
    TableKey key = ShardTable::key_at(pos);
    keys.emplace_back(key.bytes, key.length);
  }
  return keys;
}

TEST(ShardTable, AddUpdateFindRemove) {
  ShardTable table;
  add(table, "k1", fake_record(1));
  add(table, "k1", fake_record(2), fake_record(1));    // update hands back the old pointer
  add(table, std::string("k\0z", 3), fake_record(3));  // bytes, not C strings
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.find("k1", 2), fake_record(2));
  EXPECT_EQ(table.find("k1", 2, key_hash("k1", 2)), fake_record(2));
  EXPECT_EQ(table.find("k", 1), nullptr);  // a prefix is another key
  EXPECT_EQ(table.find("k\0z", 3), fake_record(3));
  EXPECT_EQ(table.remove("k1", 2), fake_record(2));
  EXPECT_EQ(table.remove("k1", 2), nullptr);
  EXPECT_EQ(table.find("k1", 2), nullptr);
  EXPECT_EQ(table.size(), 1u);
}

TEST(ShardTable, EmptyKeyIsAKeyLikeAnyOther) {
  ShardTable table;
  add(table, "", fake_record(1));
  EXPECT_EQ(table.find("", 0), fake_record(1));
  EXPECT_EQ(walk(table), std::vector<std::string>{""});
  EXPECT_EQ(table.remove("", 0), fake_record(1));
}

TEST(ShardTable, GrowsAndWalksInInsertionOrder) {
  ShardTable table;
  std::vector<std::string> keys;
  for (size_t n = 0; n < 5000; ++n) {
    keys.push_back("id" + std::to_string(n * 7919));
    add(table, keys.back(), fake_record(n));
  }
  for (size_t n = 0; n < keys.size(); n += 2)
    ASSERT_EQ(table.remove(keys[n].data(), Keyed{keys[n]}.length()), fake_record(n));
  std::vector<std::string> odd;
  for (size_t n = 1; n < keys.size(); n += 2) {
    odd.push_back(keys[n]);
    EXPECT_EQ(table.find(keys[n].data(), Keyed{keys[n]}.length()), fake_record(n));
  }
  EXPECT_EQ(walk(table), odd);
}

// Keys that all share one hash land in one bucket; it must keep working (and stay fast, which
// the benchmarks measure) through growth, removal down to empty, and refilling.
TEST(ShardTable, CollidingKeys) {
  const auto ids = testing::colliding_ids(20000);
  ShardTable table;
  for (size_t n = 0; n < ids.size(); ++n)
    add(table, ids[n], fake_record(n));
  add(table, ids[5], fake_record(99999), fake_record(5));
  EXPECT_EQ(table.size(), ids.size());
  const auto walked = walk(table);
  EXPECT_EQ(std::set<std::string>(walked.begin(), walked.end()).size(), ids.size());
  for (size_t n = 0; n < ids.size(); ++n) {
    ASSERT_EQ(table.remove(ids[n].data(), 32), n == 5 ? fake_record(99999) : fake_record(n));
  }
  EXPECT_EQ(table.size(), 0u);
  EXPECT_TRUE(ShardTable::at_end(table.first()));
  add(table, ids[1], fake_record(1));
  EXPECT_EQ(table.find(ids[1].data(), 32), fake_record(1));
  EXPECT_EQ(table.find(ids[2].data(), 32), nullptr);
}

// The walk is the order of last write: expiry and eviction read the oldest stamps at the front.
TEST(ShardTable, UpdatesAndRenewalsMoveToTheBackOfTheWalk) {
  ShardTable table;
  for (const char* key : {"a", "b", "c", "d"})
    add(table, key, fake_record(static_cast<size_t>(key[0])));
  add(table, "b", fake_record(7), fake_record('b'));
  EXPECT_EQ(walk(table), (std::vector<std::string>{"a", "c", "d", "b"}));
  EXPECT_EQ(table.renew("a", 1, key_hash("a", 1)), fake_record('a'));
  EXPECT_EQ(walk(table), (std::vector<std::string>{"c", "d", "b", "a"}));
  EXPECT_EQ(table.renew("zz", 2, key_hash("zz", 2)), nullptr);
  ASSERT_EQ(table.remove("d", 1), fake_record('d'));
  EXPECT_EQ(walk(table), (std::vector<std::string>{"c", "b", "a"}));
}

// A dump written elsewhere arrives in any order; the sort must be stable and allocate nothing.
TEST(ShardTable, OrderByStampSortsStably) {
  for (const size_t count : {0u, 1u, 2u, 3u, 17u, 1000u}) {
    ShardTable table;
    std::vector<SessionRecord> records(count);
    for (size_t n = 0; n < count; ++n) {
      records[n] = SessionRecord{nullptr, 0, static_cast<int64_t>((n * 7919) % 13), 1};
      add(table, "k" + std::to_string(n), &records[n]);
    }
    table.order_by_stamp();
    std::vector<std::pair<int64_t, size_t>> seen;
    for (auto pos = table.first(); !ShardTable::at_end(pos); pos = ShardTable::next(pos))
      seen.emplace_back(ShardTable::value_at(pos)->stamp,
                        static_cast<size_t>(ShardTable::value_at(pos) - records.data()));
    ASSERT_EQ(seen.size(), count);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << count;  // stable: by index too
    if (count > 0) {  // the back links were rebuilt: appending lands after the last
      SessionRecord late{nullptr, 0, 99, 1};
      add(table, "late", &late);
      EXPECT_EQ(walk(table).back(), "late");
      EXPECT_EQ(table.size(), count + 1);
    }
  }
}

}  // namespace
}  // namespace tallowcask
