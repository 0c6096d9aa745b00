#include "store/shard_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "port/heap.h"

namespace tallowcask {
namespace {

// A table with records of its own, as the store would hand them in. Keys hash by a fixed
// function given to each test, so that tests can make every key collide.
class TableTest : public ::testing::Test {
 protected:
  ~TableTest() override {
    SessionRecord* out[64];
    for (bool complete = false; !complete;) {
      const uint32_t n =
          table_.remove_if([](const SessionRecord*) { return true; }, out, 64, &complete);
      for (uint32_t i = 0; i < n; ++i)
        release_record(out[i]);
    }
    for (SessionRecord* r : replaced_)
      release_record(r);
  }

  uint32_t hash_of(const std::string& key) const {
    return same_hash_ ? 42u : static_cast<uint32_t>(std::hash<std::string>{}(key));
  }
  KeyView view(const std::string& key) const {
    return {key.data(), static_cast<uint32_t>(key.size()), hash_of(key)};
  }

  // Stores `value` under `key`; returns the value it replaced, or "(none)".
  std::string store(const std::string& key, const std::string& value) {
    SessionRecord* record = new_record(key.data(), static_cast<uint32_t>(key.size()), hash_of(key),
                                       value.data(), static_cast<int32_t>(value.size()), 0);
    SessionRecord* old = table_.swap_in(record);
    if (old == nullptr)
      return "(none)";
    replaced_.push_back(old);
    return std::string(old->data(), static_cast<size_t>(old->length));
  }
  std::string find(const std::string& key) const {
    const SessionRecord* r = table_.find(view(key));
    return r == nullptr ? "(none)" : std::string(r->data(), static_cast<size_t>(r->length));
  }
  bool remove(const std::string& key) {
    SessionRecord* r = table_.remove(view(key));
    if (r != nullptr)
      release_record(r);
    return r != nullptr;
  }
  // The keys in walk order.
  std::vector<std::string> walk() const {
    std::vector<std::string> out;
    table_.for_each([&](const SessionRecord* r) { out.emplace_back(r->key(), r->key_length); });
    return out;
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    table_.for_each([&](const SessionRecord* r) { out.emplace_back(r->key(), r->key_length); });
    std::sort(out.begin(), out.end());
    return out;
  }
  // Grows the table as the store does, with an array allocated outside.
  void grow_as_wanted() {
    while (uint32_t wanted = table_.wanted_buckets()) {
      auto* fresh = static_cast<SessionRecord**>(port::heap_alloc(sizeof(void*) * wanted));
      port::heap_free(table_.grow_into(fresh, wanted));
    }
  }

  bool same_hash_ = false;
  ShardTable table_;
  std::vector<SessionRecord*> replaced_;
};

TEST_F(TableTest, StoreReplaceFindRemove) {
  EXPECT_EQ(store("k1", "a"), "(none)");
  EXPECT_EQ(store("k1", "b"), "a");                         // replacing hands back the old record
  EXPECT_EQ(store(std::string("k\0z", 3), "c"), "(none)");  // bytes, not C strings
  EXPECT_EQ(store("", "empty key"), "(none)");
  EXPECT_EQ(table_.size(), 3u);
  EXPECT_EQ(find("k1"), "b");
  EXPECT_EQ(find("k"), "(none)");  // a prefix is another key
  EXPECT_EQ(find(std::string("k\0z", 3)), "c");
  EXPECT_EQ(find(""), "empty key");
  EXPECT_TRUE(remove("k1"));
  EXPECT_FALSE(remove("k1"));
  EXPECT_EQ(find("k1"), "(none)");
  EXPECT_EQ(table_.size(), 2u);
}

// Without growth every key still works (one bucket, long chains); with it, chains stay short.
TEST_F(TableTest, WorksWithoutGrowingAndKeepsEverythingThroughGrowth) {
  std::vector<std::string> all;
  for (int n = 0; n < 3000; ++n) {
    all.push_back("id" + std::to_string(n * 7919));
    store(all.back(), "v" + all.back());
  }
  EXPECT_EQ(table_.bucket_count(), 1u);  // it never allocates on its own
  EXPECT_EQ(table_.wanted_buckets(), ShardTable::kInitialBuckets);
  grow_as_wanted();
  EXPECT_GE(table_.bucket_count(), 3000u);
  EXPECT_EQ(table_.wanted_buckets(), 0u);
  for (const auto& key : all)
    ASSERT_EQ(find(key), "v" + key);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(keys(), all);
  // An array no larger than the present one is handed back unused.
  auto* small = static_cast<SessionRecord**>(port::heap_alloc(sizeof(void*) * 4));
  EXPECT_EQ(table_.grow_into(small, 4), small);
  port::heap_free(small);
}

TEST_F(TableTest, KeysThatShareAHashAreStillTellApart) {
  same_hash_ = true;
  for (int n = 0; n < 500; ++n)
    store("c" + std::to_string(n), std::to_string(n));
  grow_as_wanted();
  EXPECT_EQ(store("c7", "again"), "7");
  for (int n = 0; n < 500; n += 2)
    ASSERT_TRUE(remove("c" + std::to_string(n)));
  for (int n = 0; n < 500; ++n)
    ASSERT_EQ(find("c" + std::to_string(n)),
              n % 2 ? (n == 7 ? "again" : std::to_string(n)) : "(none)");
}

// remove_if stops when its output is full and says whether it walked to the end: batch by batch
// it removes exactly the chosen records, also from the middle of a long chain.
TEST_F(TableTest, RemoveIfWorksInBatches) {
  same_hash_ = true;  // one long chain
  for (int n = 0; n < 100; ++n)
    store("r" + std::to_string(n), n % 3 == 0 ? "drop" : "keep");
  auto drop = [](const SessionRecord* r) { return r->length == 4 && r->data()[0] == 'd'; };
  uint32_t total = 0;
  SessionRecord* out[5];
  for (bool complete = false; !complete;) {
    const uint32_t n = table_.remove_if(drop, out, 5, &complete);
    ASSERT_LE(n, 5u);
    for (uint32_t i = 0; i < n; ++i) {
      EXPECT_TRUE(drop(out[i]));
      release_record(out[i]);
    }
    total += n;
  }
  EXPECT_EQ(total, 34u);
  EXPECT_EQ(table_.size(), 66u);
  for (int n = 0; n < 100; ++n)
    ASSERT_EQ(find("r" + std::to_string(n)), n % 3 == 0 ? "(none)" : "keep") << n;
}

// The walk is the order of last write: expiry and eviction read the oldest stamps at the front.
TEST_F(TableTest, WritesAndRenewalsMoveToTheBackOfTheWalk) {
  for (const char* key : {"a", "b", "c", "d"})
    store(key, key);
  store("b", "again");
  EXPECT_EQ(walk(), (std::vector<std::string>{"a", "c", "d", "b"}));
  ASSERT_NE(table_.renew(view("a")), nullptr);
  EXPECT_EQ(walk(), (std::vector<std::string>{"c", "d", "b", "a"}));
  EXPECT_EQ(table_.renew(view("zz")), nullptr);
  ASSERT_TRUE(remove("d"));
  EXPECT_EQ(walk(), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(std::string(table_.oldest()->key(), 1), "c");
  grow_as_wanted();  // growth leaves the walk alone
  EXPECT_EQ(walk(), (std::vector<std::string>{"c", "b", "a"}));
}

// A dump written elsewhere arrives in any order; the sort must be stable and allocate nothing.
TEST_F(TableTest, OrderByStampSortsStably) {
  for (const size_t count : {0u, 1u, 2u, 3u, 17u, 1000u}) {
    ShardTable table;
    std::vector<SessionRecord*> records;
    for (size_t n = 0; n < count; ++n) {
      const std::string key = "k" + std::to_string(n);
      records.push_back(new_record(key.data(), static_cast<uint32_t>(key.size()), hash_of(key), "",
                                   0, static_cast<int64_t>((n * 7919) % 13)));
      table.swap_in(records.back());
    }
    table.order_by_stamp();
    std::vector<std::pair<int64_t, size_t>> seen;
    table.for_each([&](const SessionRecord* r) {
      const size_t index =
          static_cast<size_t>(std::find(records.begin(), records.end(), r) - records.begin());
      seen.emplace_back(r->stamp, index);
    });
    ASSERT_EQ(seen.size(), count);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << count;  // stable: by index too
    SessionRecord* late = new_record("late", 4, hash_of("late"), "", 0, 99);
    table.swap_in(late);  // the back links were rebuilt: appending lands after the last
    records.push_back(late);
    const SessionRecord* last = nullptr;
    table.for_each([&](const SessionRecord* r) { last = r; });
    EXPECT_EQ(last, late);
    EXPECT_EQ(table.size(), count + 1);
    for (SessionRecord* r : records) {  // walking back from the newest reaches every record
      table.remove_record(r);
      release_record(r);
    }
    EXPECT_EQ(table.oldest(), nullptr);
  }
}

}  // namespace
}  // namespace tallowcask
