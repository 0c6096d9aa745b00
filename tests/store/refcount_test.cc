// The reference-counting contract: a record lives while any holder (its table entry, a fetch
// copying it, a snapshot) has it, and is freed by whichever lets go last. A record freed too
// early or never is a use-after-free or a leak under AddressSanitizer.
#include <gtest/gtest.h>

#include <chrono>
#include <csetjmp>
#include <cstdlib>
#include <future>
#include <string>

#include "store_fixture.h"
#include "tests/support/test_threads.h"

namespace tallowcask {
namespace {

using testing::StoreTest;
using testing::value_of;

TEST_F(StoreTest, SnapshotKeepsReplacedAndErasedRecordsUntilCleared) {
  set("1r", "old", 5);
  set("1e", "erased", 6);
  ShardSnapshot snapshot;
  ASSERT_EQ(store_.snapshot_shard(1, &snapshot), 0);
  ASSERT_EQ(snapshot.size(), 2u);
  set("1r", "new", 7);  // the table lets go of its references; the snapshot's keep them alive
  store_.erase("1e");
  for (const SnapshotEntry& entry : snapshot) {
    const std::string key(entry.record->key(), entry.record->key_length);
    EXPECT_EQ(entry.record->refs, 1) << key;  // the snapshot is the last holder
    EXPECT_EQ(value_of(entry.record), key == "1r" ? "old" : "erased");
    EXPECT_EQ(entry.stamp, key == "1r" ? 5 : 6);
  }
  EXPECT_EQ(get("1r"), "new");
  EXPECT_EQ(get("1e"), std::nullopt);
  snapshot.clear();  // frees both
  EXPECT_EQ(snapshot.size(), 0u);
  EXPECT_EQ(record_of("1r")->refs, 1);  // the stored record was never shared with it
}

TEST_F(StoreTest, SnapshotAndTableShareARecordUntilEitherLetsGo) {
  set("2s", "v");
  {
    ShardSnapshot first, second;
    ASSERT_EQ(store_.snapshot_shard(2, &first), 0);
    ASSERT_EQ(store_.snapshot_shard(2, &second), 0);
    ASSERT_EQ(first[0].record, second[0].record);
    EXPECT_EQ(record_of("2s")->refs, 3);
  }  // both dropped by their destructors
  EXPECT_EQ(record_of("2s")->refs, 1);
}

TEST(SessionRecord, ReleaseOfTheOnlyReferenceFreesAtOnce) {
  SessionRecord* record = new_record("k", 1, "abc", 3, 1);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->refs, 1);
  retain_record(record);
  EXPECT_FALSE(release_record(record));
  EXPECT_TRUE(release_record(record));
}

TEST(SessionRecord, KeyAndBytesLiveInOneBlockOfTheSizeItReports) {
  SessionRecord* record = new_record("key", 3, "bytes", 5, 9);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(std::string(record->key(), record->key_length), "key");
  EXPECT_EQ(value_of(record), "bytes");
  EXPECT_EQ(record->allocated_size(), sizeof(SessionRecord) + 3 + 5);
  EXPECT_EQ(record->data(), record->key() + 3);
  EXPECT_EQ(new_record("k", 1, "x", -1, 0), nullptr);
  release_record(record);
}

// A request allocator whose first allocation parks the calling fetch -- which then holds its
// reference but no lock -- until the test lets it go on.
struct ParkingAllocator {
  std::promise<void> parked;
  std::promise<void> resume;
  RequestAllocator allocator{&allocate, &reallocate, &release, &empty, this};

  static void* allocate(void* context, size_t size) {
    auto* self = static_cast<ParkingAllocator*>(context);
    self->parked.set_value();
    self->resume.get_future().wait();
    return std::malloc(size);
  }
  static void* reallocate(void*, void* block, size_t size) { return std::realloc(block, size); }
  static void release(void*, void* block) { std::free(block); }
  static char* empty(void*) { return static_cast<char*>(std::calloc(1, 1)); }
};

TEST_F(StoreTest, FetchReturnsTheBytesItFoundWhileAWriterReplacesAndErases) {
  set("p", "before");
  ParkingAllocator parking;
  std::string seen;
  testing::TestThreads reader;
  reader.start([&] {
    char* bytes = nullptr;
    int32_t length = 0;
    ASSERT_EQ(store_.fetch("p", parking.allocator, &bytes, &length), 0);
    seen.assign(bytes, static_cast<size_t>(length));
    std::free(bytes);
  });
  // A fetch that found nothing never parks: fail instead of waiting for it.
  ASSERT_EQ(parking.parked.get_future().wait_for(std::chrono::seconds(30)),
            std::future_status::ready);
  set("p", "after");  // neither may free the record the reader is copying
  store_.erase("p");
  parking.resume.set_value();
  reader.join();
  EXPECT_EQ(seen, "before");
  EXPECT_EQ(get("p"), std::nullopt);
}

// A request allocator that leaves the call the way PHP's emalloc does at memory_limit: with a
// longjmp back to where the request started, never returning to the store.
struct JumpingAllocator {
  std::jmp_buf request;
  RequestAllocator allocator{&allocate, &reallocate, &release, &empty, this};

  [[noreturn]] static void jump(void* context) {
    std::longjmp(static_cast<JumpingAllocator*>(context)->request, 1);
  }
  static void* allocate(void* context, size_t) { jump(context); }
  static void* reallocate(void* context, void*, size_t) { jump(context); }
  static void release(void*, void*) {}
  static char* empty(void* context) { jump(context); }
};

// Fetches `key` with the jumping allocator; whether the fetch jumped out (it must).
bool fetch_jumps_out(SessionStore* store, const char* key, FetchHold* hold) {
  JumpingAllocator jumping;
  char* bytes = nullptr;
  int32_t length = 0;
  if (setjmp(jumping.request) != 0)
    return true;
  store->fetch(key, jumping.allocator, &bytes, &length, kNoExpiry, hold);
  return false;
}

// A fetch whose allocator jumps out leaves its reference in the hold, where the request's end
// drops it: the record outlives its table entry until then and is freed by that drop (a lost
// reference would be a leak under AddressSanitizer). Both copies jump: the value's and the
// empty string's.
TEST_F(StoreTest, FetchWhoseAllocatorJumpsOutLeavesItsReferenceInTheHold) {
  for (const char* value : {"bytes", ""}) {
    SCOPED_TRACE(*value == '\0' ? "empty" : "bytes");
    set("j", value);
    const SessionRecord* stored = record_of("j");
    FetchHold hold{nullptr};
    ASSERT_TRUE(fetch_jumps_out(&store_, "j", &hold));
    ASSERT_EQ(hold.record, stored);
    EXPECT_EQ(stored->refs, 2);  // the table's and the hold's
    store_.erase("j");           // the hold keeps it alive
    EXPECT_EQ(value_of(hold.record), value);
    drop_fetch_hold(&hold);  // frees it
    EXPECT_EQ(hold.record, nullptr);
  }
}

// A fetch given a hold that a jump left full drops that reference first, and a fetch that
// returns leaves the hold empty.
TEST_F(StoreTest, FetchDropsWhatItsHoldStillHeldAndLeavesItEmpty) {
  set("left", "held");
  FetchHold hold{store_.retain("left")};  // as a fetch that jumped out would have left it
  store_.erase("left");
  set("next", "value");
  char* bytes = nullptr;
  int32_t length = 0;
  ASSERT_EQ(store_.fetch("next", memory_.allocator(), &bytes, &length, kNoExpiry, &hold), 0);
  EXPECT_EQ(std::string(bytes, static_cast<size_t>(length)), "value");
  memory_.free(bytes);
  EXPECT_EQ(hold.record, nullptr);
  EXPECT_EQ(record_of("next")->refs, 1);
}

}  // namespace
}  // namespace tallowcask
