#include "store/stripe_table.h"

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
constexpr TableHashKey kHashKey{0x1234, 0x5678};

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

  // Keys hash as the store would hash them, or (same_hash_) all to fixed_hash_, so that they
  // share one home group and overflow from it (growing keeps each record's own hash).
  uint32_t hash_of(const std::string& key) const {
    return same_hash_ ? fixed_hash_
                      : table_hash(kHashKey, key.data(), static_cast<uint32_t>(key.size()));
  }
  KeyView view(const std::string& key) const {
    return {key.data(), static_cast<uint32_t>(key.size()), hash_of(key)};
  }

  // Stores `value` under `key`, growing the table first when a new key finds it full (as the
  // store does, unless grow_ is false: then "(full)" when it is refused); returns the value it
  // replaced, or "(none)".
  std::string store(const std::string& key, const std::string& value, int64_t stamp = 0) {
    SessionRecord* record = new_record(key.data(), static_cast<uint32_t>(key.size()), value.data(),
                                       static_cast<int32_t>(value.size()), stamp);
    record->sequence = ++writes_;  // the order of writing, as the store numbers it
    if (!table_.has_room() && table_.find(view(key)) == nullptr) {
      if (!grow_) {
        release_record(record);
        return "(full)";
      }
      grow_as_wanted();
    }
    SessionRecord* old = table_.swap_in(record, hash_of(key));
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
      void* fresh = port::heap_alloc(StripeTable::block_bytes(wanted));
      port::heap_free(table_.grow_into(fresh, wanted));
    }
  }

  bool same_hash_ = false;
  uint32_t fixed_hash_ = 42;
  bool grow_ = true;
  uint32_t writes_ = 0;
  StripeTable table_;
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

// The table never allocates on its own: full, it refuses new keys and still replaces stored
// ones. Grown, it keeps every key, and stays between 7/16 and 7/8 full.
TEST_F(TableTest, AFullTableRefusesNewKeysAndGrowthKeepsEverything) {
  grow_ = false;
  for (uint32_t n = 0; n < StripeTable::kGroupSlots; ++n)
    EXPECT_EQ(store("f" + std::to_string(n), "v"), "(none)");
  EXPECT_FALSE(table_.has_room());
  EXPECT_EQ(store("another", "v"), "(full)");
  EXPECT_EQ(store("f3", "w"), "v");  // replacing needs no room
  EXPECT_EQ(table_.bucket_count(), 1u);
  EXPECT_EQ(table_.wanted_buckets(), StripeTable::kFirstGrowth);
  grow_ = true;
  std::vector<std::string> all;
  for (uint32_t n = 0; n < StripeTable::kGroupSlots; ++n)
    all.push_back("f" + std::to_string(n));
  for (int n = 0; n < 3000; ++n) {
    all.push_back("id" + std::to_string(n * 7919));
    store(all.back(), "v" + all.back());
  }
  grow_as_wanted();
  const uint32_t slots = table_.bucket_count() * StripeTable::kGroupSlots;
  EXPECT_LE(table_.size(), slots * 7 / 8);
  EXPECT_GE(table_.size(), slots * 7 / 16);
  EXPECT_EQ(table_.wanted_buckets(), 0u);
  for (size_t n = StripeTable::kGroupSlots; n < all.size(); ++n)
    ASSERT_EQ(find(all[n]), "v" + all[n]);
  EXPECT_EQ(find("f3"), "w");
  std::sort(all.begin(), all.end());
  EXPECT_EQ(keys(), all);
  // A block no larger than the present array is handed back unused.
  void* small = port::heap_alloc(StripeTable::block_bytes(4));
  EXPECT_EQ(table_.grow_into(small, 4), small);
  port::heap_free(small);
  EXPECT_EQ(StripeTable::buckets_for(3000) * StripeTable::kGroupSlots * 7 / 8 >= 3000, true);
}

// Keys that share one hash share one home group and overflow into the groups after it (from the
// last group round to the first, for a home at the end): removing keys in the middle of such a
// run leaves the ones beyond it found, freed slots are used again, and counts that saturate
// (more than 255 keys passing one group) only make lookups longer.
TEST_F(TableTest, KeysThatShareAHashAreStillTellApart) {
  same_hash_ = true;
  for (const uint32_t hash : {42u, (1u << 22) - 1}) {  // home: the first group; the last one
    fixed_hash_ = hash;
    for (const int count : {20, 500, 2500}) {
      SCOPED_TRACE(std::to_string(hash) + "/" + std::to_string(count));
      for (int n = 0; n < count; ++n)
        ASSERT_EQ(store("c" + std::to_string(n), std::to_string(n)), "(none)");
      EXPECT_EQ(store("c7", "again"), "7");
      for (int n = 0; n < count; n += 2)
        ASSERT_TRUE(remove("c" + std::to_string(n)));
      for (int n = 0; n < count; ++n)
        ASSERT_EQ(find("c" + std::to_string(n)),
                  n % 2 ? (n == 7 ? "again" : std::to_string(n)) : "(none)");
      const uint32_t groups = table_.bucket_count();
      for (int n = 0; n < count; n += 2)  // into the freed slots: no growth
        ASSERT_EQ(store("c" + std::to_string(n), "back"), "(none)");
      EXPECT_EQ(table_.bucket_count(), groups);
      for (int n = 0; n < count; ++n) {
        ASSERT_EQ(find("c" + std::to_string(n)),
                  n % 2 ? (n == 7 ? "again" : std::to_string(n)) : "back");
        ASSERT_TRUE(remove("c" + std::to_string(n)));
      }
      EXPECT_EQ(table_.size(), 0u);
      EXPECT_EQ(find("c1"), "(none)");
    }
  }
}

// remove_if stops when its output is full and says whether it walked to the end: batch by batch
// it removes exactly the chosen records, also from the middle of a long run of groups.
TEST_F(TableTest, RemoveIfWorksInBatches) {
  same_hash_ = true;  // one long run of overflowing groups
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

// The stamp bound never lies above a stored stamp, and a completed round of the expiry cursor
// brings it up to the oldest stamp left.
TEST_F(TableTest, StampBoundStaysBelowEveryStampAndTightensAfterARound) {
  EXPECT_EQ(table_.oldest_stamp_bound(), StripeTable::kNoStamp);
  for (int n = 0; n < 300; ++n)
    store("b" + std::to_string(n), "v", 1000 + n);
  grow_as_wanted();
  EXPECT_EQ(table_.oldest_stamp_bound(), 1000);
  ASSERT_TRUE(remove("b0"));
  EXPECT_EQ(table_.oldest_stamp_bound(), 1000);  // still a bound, if a loose one
  SessionRecord* out[1];
  for (uint32_t n = 0; n < table_.bucket_count(); n += 8)
    ASSERT_EQ(table_.remove_expired_slice(0, 8, out, 1), 0u);  // one whole round, nothing old
  EXPECT_EQ(table_.oldest_stamp_bound(), 1001);
  table_.restamp(const_cast<SessionRecord*>(table_.find(view("b7"))), 5,
                 ++writes_);  // touch, backwards
  EXPECT_EQ(table_.oldest_stamp_bound(), 5);
  store("b8", "v", 3);  // a write with an old stamp (a clock set back)
  EXPECT_EQ(table_.oldest_stamp_bound(), 3);
}

// Slices look at a bounded number of buckets and remove at most their output's room; round by
// round they remove exactly the expired records.
TEST_F(TableTest, ExpirySlicesAreBoundedAndReachEveryBucket) {
  for (int n = 0; n < 1000; ++n)
    store("e" + std::to_string(n), n % 4 == 0 ? "live" : "old", n % 4 == 0 ? 2000 : 100);
  grow_as_wanted();
  SessionRecord* out[3];
  uint32_t removed = 0, slices = 0;
  while (table_.oldest_stamp_bound() < 1000) {
    const uint32_t n = table_.remove_expired_slice(1000, 4, out, 3);
    ASSERT_LE(n, 3u);
    for (uint32_t i = 0; i < n; ++i) {
      EXPECT_LT(out[i]->stamp, 1000);
      release_record(out[i]);
    }
    removed += n;
    ASSERT_LT(++slices, 10000u);
  }
  EXPECT_EQ(removed, 750u);
  EXPECT_EQ(table_.size(), 250u);
  EXPECT_EQ(table_.oldest_stamp_bound(), 2000);
}

// A sample as large as the table finds its oldest session exactly, the earlier write of two
// with one stamp, and never the spared key; it removes what it returns.
TEST_F(TableTest, EvictionTakesTheOldestOfASmallTableButNeverTheSparedKey) {
  EXPECT_EQ(table_.evict_sampled(64, nullptr), nullptr);
  const int64_t stamps[] = {50, 10, 90, 30, 10, 30};
  for (int n = 0; n < 6; ++n)
    store("s" + std::to_string(n), "v", stamps[n]);
  grow_as_wanted();
  const std::string spared_key = "s3";
  const KeyView spared = view(spared_key);
  std::vector<std::string> order;
  while (SessionRecord* evicted = table_.evict_sampled(64, &spared)) {
    order.emplace_back(evicted->key(), evicted->key_length);
    release_record(evicted);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"s1", "s4", "s5", "s0", "s2"}));
  EXPECT_EQ(table_.size(), 1u);  // only the spared one is left
  EXPECT_EQ(find("s3"), "v");
}

}  // namespace
}  // namespace tallowcask
