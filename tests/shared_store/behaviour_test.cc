// What each call of SharedStore does, as SessionStore's calls of the same names do.
#include <gtest/gtest.h>

#include <cstdio>

#include <random>
#include <string>
#include <vector>

#include "tests/shared_store/shared_fixture.h"

namespace tallowcask::testing {
namespace {

class SharedBehaviourTest : public SharedStoreTest {};

TEST_F(SharedBehaviourTest, CallsActAsTheStoreDoes) {
  auto store = open_store();
  ASSERT_NE(store, nullptr);
  const std::string big(300000, 'x');
  struct Case {
    const char* what;
    std::string key, value;
  } cases[] = {
      {"plain", "a1b2c3", "name|s:3:\"bob\";"},
      {"empty value", "e0", ""},
      {"empty key", "", "under no name"},
      {"large value", "f9", big},
      {"non-hex first character", "Zz-,", "other shard"},
      {"bytes with a NUL", "0nul", std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(get(store.get(), c.key), "<absent>");
    EXPECT_FALSE(store->contains(c.key.data(), static_cast<uint32_t>(c.key.size())));
    ASSERT_EQ(put(store.get(), c.key, c.value), 0);
    EXPECT_EQ(get(store.get(), c.key), c.value);
    EXPECT_TRUE(store->contains(c.key.data(), static_cast<uint32_t>(c.key.size())));
    ASSERT_EQ(put(store.get(), c.key, c.value + "2"), 0);
    EXPECT_EQ(get(store.get(), c.key), c.value + "2");
  }
  EXPECT_EQ(store->size(), std::size(cases));
  EXPECT_EQ(store->read_figures().sessions, static_cast<int64_t>(std::size(cases)));
  expect_whole(store.get());
  for (const Case& c : cases) {
    EXPECT_EQ(store->erase(c.key.data(), static_cast<uint32_t>(c.key.size())), 0);
    EXPECT_EQ(get(store.get(), c.key), "<absent>");
    EXPECT_EQ(store->erase(c.key.data(), static_cast<uint32_t>(c.key.size())), 0);
  }
  EXPECT_EQ(store->size(), 0u);
  EXPECT_EQ(allocator_.live_blocks(), 0);
  expect_whole(store.get());
}

TEST_F(SharedBehaviourTest, ExpiredSessionsReadAsAbsentAndAreRemoved) {
  auto store = open_store();
  ASSERT_NE(store, nullptr);
  ASSERT_EQ(put(store.get(), "a-old", "o", 100), 0);
  ASSERT_EQ(put(store.get(), "b-new", "n", 200), 0);
  EXPECT_EQ(get(store.get(), "a-old", 150), "<absent>");
  EXPECT_EQ(get(store.get(), "a-old"), "<absent>");  // removed when found expired
  EXPECT_FALSE(store->contains("b-new", 5, 201));
  EXPECT_EQ(store->size(), 0u);
  EXPECT_EQ(store->read_figures().expired, 2);

  for (int i = 0; i < 2000; ++i)
    ASSERT_EQ(put(store.get(), "k" + std::to_string(i), "v", i % 2 == 0 ? 100 : 300), 0);
  EXPECT_EQ(store->expire_all(200), 1000);
  EXPECT_EQ(store->size(), 1000u);
  EXPECT_EQ(store->expire_all(200), 0);
  int64_t stepped = 0;
  for (int n = 0; n < 64 && stepped < 1000; ++n)
    stepped += store->expire_step(400, 16);
  EXPECT_EQ(stepped, 1000);
  expect_whole(store.get());
}

TEST_F(SharedBehaviourTest, TouchRestampsEqualBytesAndStoresOthers) {
  auto store = open_store();
  ASSERT_NE(store, nullptr);
  struct Case {
    const char* what;
    std::string stored;
    int64_t stored_stamp;
    std::string touched;
    int64_t oldest_kept;
    bool restamped;
  } cases[] = {
      {"equal bytes", "same", 100, "same", kNoExpiry, true},
      {"equal and empty", "", 100, "", kNoExpiry, true},
      {"other bytes", "old", 100, "new", kNoExpiry, false},
      {"other length", "old", 100, "older", kNoExpiry, false},
      {"expired, equal bytes", "same", 100, "same", 150, false},
      {"absent", "", -1, "fresh", kNoExpiry, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string key = std::string("t") + c.what;
    if (c.stored_stamp >= 0) {
      ASSERT_EQ(put(store.get(), key, c.stored, c.stored_stamp), 0);
    }
    TouchOutcome outcome;
    ASSERT_EQ(store->touch(key.data(), static_cast<uint32_t>(key.size()), c.touched.data(),
                           static_cast<int32_t>(c.touched.size()), 500, c.oldest_kept, &outcome),
              0);
    EXPECT_EQ(outcome.restamped, c.restamped);
    if (c.restamped) {
      EXPECT_EQ(outcome.previous_stamp, c.stored_stamp);
    }
    EXPECT_EQ(get(store.get(), key, 499), c.touched);  // stamped 500 either way
  }
  expect_whole(store.get());
}

TEST_F(SharedBehaviourTest, TablesAndFileGrowAndShrinkBack) {
  auto store = open_store();
  ASSERT_NE(store, nullptr);
  const int64_t first_bytes = static_cast<int64_t>(std::filesystem::file_size(store_path_));
  const int n = 50000;
  for (int i = 0; i < n; ++i)
    ASSERT_EQ(put(store.get(), "g" + std::to_string(i), std::string(i % 97, 'v')), 0);
  EXPECT_EQ(store->size(), static_cast<uint64_t>(n));
  EXPECT_GT(static_cast<int64_t>(std::filesystem::file_size(store_path_)), first_bytes);
  for (int i = 0; i < n; i += 7)
    EXPECT_EQ(get(store.get(), "g" + std::to_string(i)), std::string(i % 97, 'v'));
  expect_whole(store.get());
  for (int i = 0; i < n; ++i)
    ASSERT_EQ(store->erase(("g" + std::to_string(i)).data(),
                           static_cast<uint32_t>(("g" + std::to_string(i)).size())),
              0);
  EXPECT_EQ(store->size(), 0u);
  expect_whole(store.get());
  // The freed room serves the next writes: the file grows once more at most (a stripe that
  // holds more of the new keys than of the old, the tables' hash being random per store, may
  // need a larger table array in one piece: one growth step, a quarter of the file).
  const int64_t grown_bytes = static_cast<int64_t>(std::filesystem::file_size(store_path_));
  for (int i = 0; i < n; ++i)
    ASSERT_EQ(put(store.get(), "h" + std::to_string(i), std::string(i % 97, 'w')), 0);
  EXPECT_LE(static_cast<int64_t>(std::filesystem::file_size(store_path_)),
            grown_bytes + grown_bytes / 4);
  expect_whole(store.get());
}

// Small sessions cost little beyond their key and bytes: block and record headers, the
// rounding, and the table's share.
TEST_F(SharedBehaviourTest, SmallSessionsCostAtMostSixtyBytesBeyondKeyAndData) {
  auto store = open_store();
  ASSERT_NE(store, nullptr);
  const int64_t empty = store->read_figures().bytes;
  for (int count : {1000, 20000, 100000}) {
    for (int i = 0; i < count; ++i) {
      char key[33];
      std::snprintf(key, sizeof key, "%032x", i * 2654435761u);
      ASSERT_EQ(store->put(key, 32, "name|s:5:\"alice\";", 17, 1000), 0);
    }
    const double overhead =
        static_cast<double>(store->read_figures().bytes - empty) / count - 32 - 17;
    std::printf("%d sessions: %.1f bytes each beyond key and data\n", count, overhead);
    EXPECT_LE(overhead, 60.0);
    for (int i = 0; i < count; ++i) {
      char key[33];
      std::snprintf(key, sizeof key, "%032x", i * 2654435761u);
      store->erase(key, 32);
    }
  }
}

// Keys spread over every shard, as session ids are.
std::string spread_key(int i) {
  return "0123456789abcdef"[i % 16] + std::to_string(i);
}

TEST_F(SharedBehaviourTest, TheCapEvictsTheOldestAndRefusesWhatCannotFit) {
  const int64_t cap = int64_t{2} << 20;
  auto store = open_store(cap);
  ASSERT_NE(store, nullptr);
  const std::string value(1000, 'c');
  const int n = 5000;
  EvictedKeys evicted;
  for (int i = 0; i < n; ++i)
    ASSERT_EQ(put(store.get(), spread_key(i), value, 1000 + i, kNoExpiry, &evicted), 0);
  EXPECT_GT(evicted.keys().size(), 0u);
  EXPECT_EQ(store->size() + evicted.keys().size(), static_cast<uint64_t>(n));
  EXPECT_EQ(store->read_figures().evicted, static_cast<int64_t>(evicted.keys().size()));
  // Eviction takes the oldest of a sample: those evicted were written earlier, on the whole,
  // than those kept, and the last written are kept.
  double evicted_mean = 0, kept_mean = 0;
  for (const std::string& key : evicted.keys()) {
    EXPECT_EQ(get(store.get(), key), "<absent>");
    evicted_mean += std::stoi(key.substr(1)) / static_cast<double>(evicted.keys().size());
  }
  for (int i = 0; i < n; ++i) {
    const std::string key = spread_key(i);
    if (store->contains(key.data(), static_cast<uint32_t>(key.size())))
      kept_mean += i / static_cast<double>(store->size());
  }
  EXPECT_LT(evicted_mean + 1000, kept_mean);
  for (int i = n - 20; i < n; ++i)
    EXPECT_EQ(get(store.get(), spread_key(i)), value);
  EXPECT_LE(static_cast<int64_t>(std::filesystem::file_size(store_path_)), cap);
  // Larger than the whole store: refused before anything is evicted.
  const uint64_t before = store->size();
  EXPECT_EQ(put(store.get(), "huge", std::string(cap, 'h')), kStoreFull);
  EXPECT_EQ(store->size(), before);
  // More than evictions can make room for: refused after at most kMaxEvictionsPerPut, the
  // earlier value kept.
  ASSERT_EQ(put(store.get(), "kept", "kept"), 0);
  EvictedKeys some;
  EXPECT_EQ(put(store.get(), "kept", std::string(cap / 2, 'h'), 9999, kNoExpiry, &some),
            kStoreFull);
  EXPECT_GT(some.keys().size(), 0u);
  EXPECT_LE(some.keys().size(), static_cast<size_t>(kMaxEvictionsPerPut));
  EXPECT_EQ(get(store.get(), "kept"), "kept");
  expect_whole(store.get());
}

// Ids that all start with one character fill one shard's stripes and leave the others empty:
// eviction's sample must still be drawn from all of those stripes alike, or it keeps evicting
// the newest sessions of the few it draws most.
TEST_F(SharedBehaviourTest, TheCapKeepsTheNewestWhenIdsCrowdOneShard) {
  auto store = open_store(SharedStore::header_bytes() + (int64_t{300} << 10));
  ASSERT_NE(store, nullptr);
  const std::string value(900, 'y');
  const auto key = [](int i) {
    char id[16];
    std::snprintf(id, sizeof id, "id%04d", i);
    return std::string(id);
  };
  for (int i = 0; i < 1000; ++i)
    ASSERT_EQ(put(store.get(), key(i), value, 1000 + i), 0);
  EXPECT_GT(store->read_figures().evicted, 500);
  for (int i = 900; i < 1000; ++i)
    EXPECT_EQ(get(store.get(), key(i)), value) << key(i);
  expect_whole(store.get());
}

// Sessions of many sizes under a small cap: tables that grew lie between them, so a large one
// may find no run of neighbours to evict; the oldest then go one by one until one piece is
// large enough. No write that fits the cap is refused.
TEST_F(SharedBehaviourTest, ASmallCapTakesSessionsOfEverySize) {
  auto store = open_store(SharedStore::header_bytes() + (int64_t{256} << 10));
  ASSERT_NE(store, nullptr);
  std::mt19937 random(1);
  int refused = 0;
  for (int i = 0; i < 20000; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "%x%06d", static_cast<unsigned>(random() % 16),
                  static_cast<int>(random() % 400));
    const std::string value(200 + random() % 2900, 'x');
    refused += put(store.get(), id, value, 1000 + i) == kStoreFull;
  }
  EXPECT_EQ(refused, 0);
  expect_whole(store.get());
}

TEST_F(SharedBehaviourTest, ExpiredSessionsGoBeforeAnyIsEvicted) {
  auto store = open_store(int64_t{2} << 20);
  ASSERT_NE(store, nullptr);
  const std::string value(1000, 'e');
  int i = 0;
  for (; store->read_figures().evicted == 0 && i < 10000; ++i)
    ASSERT_EQ(put(store.get(), "x" + std::to_string(i), value, 100), 0);
  const uint64_t full = store->size();
  EvictedKeys evicted;
  for (int j = 0; j < 100; ++j)
    ASSERT_EQ(put(store.get(), "y" + std::to_string(j), value, 500, 200, &evicted), 0);
  EXPECT_TRUE(evicted.keys().empty());
  EXPECT_GT(store->read_figures().expired, 0);
  EXPECT_LE(store->size(), full);
  expect_whole(store.get());
}

// The same random calls on SessionStore and on SharedStore give the same answers.
TEST_F(SharedBehaviourTest, RandomCallsAnswerAsSessionStoreDoes) {
  auto shared = open_store();
  ASSERT_NE(shared, nullptr);
  SessionStore store;
  std::mt19937 random(7);
  for (int op = 0; op < 20000; ++op) {
    const std::string key = spread_key(static_cast<int>(random() % 300));
    const std::string value(random() % 3 == 0 ? 0 : random() % 5000,
                            static_cast<char>('a' + op % 3));
    const int64_t stamp = 1000 + op / 100;
    const int64_t oldest_kept = random() % 4 == 0 ? stamp - 20 : kNoExpiry;
    const uint32_t length = static_cast<uint32_t>(key.size());
    SCOPED_TRACE("call " + std::to_string(op) + " on " + key);
    switch (random() % 6) {
      case 0:
      case 1:
        ASSERT_EQ(put(shared.get(), key, value, stamp, oldest_kept),
                  store.put(key.c_str(), value.data(), static_cast<int32_t>(value.size()), stamp,
                            oldest_kept));
        break;
      case 2: {
        TouchOutcome a, b;
        ASSERT_EQ(shared->touch(key.data(), length, value.data(),
                                static_cast<int32_t>(value.size()), stamp, oldest_kept, &a),
                  store.touch(key.c_str(), value.data(), static_cast<int32_t>(value.size()), stamp,
                              oldest_kept, &b));
        ASSERT_EQ(a.restamped, b.restamped);
        ASSERT_EQ(a.previous_stamp, b.previous_stamp);
        break;
      }
      case 3:
        ASSERT_EQ(shared->erase(key.data(), length), store.erase(key.c_str()));
        break;
      case 4:
        ASSERT_EQ(shared->contains(key.data(), length, oldest_kept),
                  store.contains(key.c_str(), oldest_kept));
        break;
      default: {
        char* out = nullptr;
        int32_t out_length = -1;
        const std::string got = get(shared.get(), key, oldest_kept);
        const int rc =
            store.fetch(key.c_str(), allocator_.allocator(), &out, &out_length, oldest_kept);
        ASSERT_EQ(got, rc == 0 ? std::string(out, static_cast<size_t>(out_length)) : "<absent>");
        if (rc == 0)
          allocator_.free(out);
      }
    }
  }
  EXPECT_EQ(shared->size(), store.size());
  EXPECT_EQ(shared->read_figures().expired, store.read_figures().expired);
  expect_whole(shared.get());
}

TEST_F(SharedBehaviourTest, SnapshotCopiesAShardsSessions) {
  auto store = open_store();
  ASSERT_NE(store, nullptr);
  for (int i = 0; i < 500; ++i)
    ASSERT_EQ(put(store.get(), "a" + std::to_string(i), "v" + std::to_string(i), 7000 + i), 0);
  ASSERT_EQ(put(store.get(), "b-other-shard", "no"), 0);
  ShardSnapshot snapshot;
  ASSERT_EQ(store->snapshot_shard(10, &snapshot), 0);
  ASSERT_EQ(snapshot.size(), 500u);
  std::vector<bool> seen(500);
  for (const SnapshotEntry& e : snapshot) {
    const std::string key(e.record->key(), e.record->key_length);
    const int i = std::stoi(key.substr(1));
    EXPECT_EQ(std::string(e.record->data(), e.record->length), "v" + std::to_string(i));
    EXPECT_EQ(e.stamp, 7000 + i);
    seen[i] = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 500);
}

}  // namespace
}  // namespace tallowcask::testing
