// A failed allocation anywhere in the store's work leaves no lock held, loses no session and
// leaks nothing: for each step of a scripted workload, the test makes that one allocation fail
// (or that one and every later one), and checks afterwards that every shard's lock can be taken
// both ways from another thread, and that the store holds exactly what a model of it says.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "heap_failure.h"
#include "store/expire.h"
#include "store_peek.h"

namespace tallowcask {
namespace {

using testing::HeapFailure;

constexpr int64_t kNow = 1'700'000'000;
constexpr int kSessions = 300;  // enough for several growths of the three shards it uses

std::string key_for(int n) {
  return std::string(1, "0af"[n % 3]) + "id" + std::to_string(n);
}

// Writes, touches, erases, snapshots and sweeps enough sessions to make the tables grow and the
// sweep need more than one pass; each step's result goes into the model, so a step that failed
// must have left the store as it was.
struct Workload {
  SessionStore store;
  std::map<std::string, std::pair<std::string, int64_t>> model;

  void run() {
    for (int n = 0; n < kSessions; ++n) {
      const std::string key = key_for(n);
      const std::string value(static_cast<size_t>(n % 50), static_cast<char>('a' + n % 26));
      const int64_t stamp = n % 2 ? kNow : kNow - 1000;
      if (store.put(key.c_str(), value.data(), static_cast<int32_t>(value.size()), stamp) == 0)
        model[key] = {value, stamp};
    }
    for (int n = 0; n < kSessions; n += 7) {
      const std::string key = key_for(n);
      auto it = model.find(key);
      const std::string value = it == model.end() ? "fresh" : it->second.first;
      if (store.touch(key.c_str(), value.data(), static_cast<int32_t>(value.size()), kNow) == 0)
        model[key] = {value, kNow};
    }
    for (int n = 0; n < kSessions; n += 11) {
      store.erase(key_for(n).c_str());
      model.erase(key_for(n));
    }
    ShardSnapshot snapshot;
    if (store.snapshot_shard(10, &snapshot) == 0) {
      uint32_t in_shard = 0;
      for (const auto& entry : model)
        in_shard += shard_of(entry.first.c_str()) == 10;
      EXPECT_EQ(snapshot.size(), in_shard);
    } else {
      EXPECT_EQ(snapshot.size(), 0u);
    }
    expire_at(&store, 60, kNow);  // never fails: removes every old one whatever the heap does
    for (auto it = model.begin(); it != model.end();)
      it = it->second.second < kNow - 60 ? model.erase(it) : std::next(it);
  }

  void expect_locks_free() {
    auto check = std::async(std::launch::async, [this] {
      for (int32_t shard = 0; shard < kShardCount; ++shard) {
        store.write_shard(shard, [](StripeTable&) {});
        store.read_shard(shard, [](const StripeTable&) {});
      }
    });
    ASSERT_EQ(check.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "a shard lock was left held";
  }

  void expect_store_matches_model() {
    EXPECT_EQ(store.size(), model.size());
    for (const auto& [key, value] : model) {
      const SessionRecord* record = testing::peek(store, key);
      ASSERT_NE(record, nullptr) << key;
      EXPECT_EQ(testing::value_of(record), value.first) << key;
      EXPECT_EQ(record->stamp, value.second) << key;
    }
  }
};

TEST(AllocationFailure, WorkloadRunsWholeWithoutFailures) {
  Workload workload;
  HeapFailure never(-1);
  workload.run();
  EXPECT_GT(never.allocations(), kSessions);
  EXPECT_EQ(never.failures(), 0);
  workload.expect_store_matches_model();
  EXPECT_GT(workload.model.size(), 100u);
}

TEST(AllocationFailure, AnyFailedAllocationLeavesTheStoreSoundAndUnlocked) {
  int64_t steps;
  {
    Workload counting;
    HeapFailure never(-1);
    counting.run();
    steps = never.allocations();
  }
  // Each store hashes with a key of its own, so growth, and with it the count of allocations,
  // differs a little from run to run: most steps, not all, meet their failure.
  int64_t failed_runs = 0;
  for (const bool every_later : {false, true}) {
    for (int64_t step = 0; step < steps; step += every_later ? 7 : 1) {
      SCOPED_TRACE("allocation " + std::to_string(step) + (every_later ? " and later" : ""));
      auto workload = std::make_unique<Workload>();
      {
        HeapFailure failure(step, every_later);
        workload->run();
        failed_runs += failure.failures() > 0;
      }
      workload->expect_locks_free();
      workload->expect_store_matches_model();
      if (HasFailure())
        return;
    }
  }
  EXPECT_GT(failed_runs, steps);  // of about steps + steps / 7 runs
}

// With the heap refusing every larger group array, a stripe's table fills its built-in group
// and then refuses new keys with -1 (the write's record freed), while the keys it holds are
// still read and replaced; once the heap gives again, the next new key grows it.
TEST(AllocationFailure, ATableThatCannotGrowRefusesOnlyNewKeys) {
  SessionStore store;
  constexpr int kKeys = 600;  // enough that every stripe of the shard gets more than it can hold
  auto refuse_arrays = [](void*, size_t size) { return size >= StripeTable::block_bytes(1); };
  port::set_heap_failure(refuse_arrays, nullptr);
  std::map<std::string, std::string> stored;
  int refused = 0;
  for (int n = 0; n < kKeys; ++n) {
    const std::string key = "0k" + std::to_string(n);
    const int rc = store.put(key.c_str(), "v", 1, kNow);
    if (rc == 0)
      stored[key] = "v";
    else
      ++refused;
    ASSERT_TRUE(rc == 0 || rc == -1) << rc;
  }
  EXPECT_EQ(stored.size(), static_cast<size_t>(kStripes * StripeTable::kGroupSlots));
  EXPECT_EQ(refused, kKeys - kStripes * static_cast<int>(StripeTable::kGroupSlots));
  for (auto& [key, value] : stored) {
    ASSERT_EQ(store.put(key.c_str(), "again", 5, kNow), 0) << key;
    value = "again";
  }
  port::set_heap_failure(nullptr, nullptr);
  for (int n = 0; n < kKeys; ++n) {
    const std::string key = "0k" + std::to_string(n);
    if (stored.count(key) == 0) {
      ASSERT_EQ(store.put(key.c_str(), "late", 4, kNow), 0) << key;
      stored[key] = "late";
    }
  }
  EXPECT_EQ(store.size(), static_cast<uint64_t>(kKeys));
  for (const auto& [key, value] : stored) {
    const SessionRecord* record = testing::peek(store, key);
    ASSERT_NE(record, nullptr) << key;
    EXPECT_EQ(testing::value_of(record), value) << key;
  }
}

}  // namespace
}  // namespace tallowcask
