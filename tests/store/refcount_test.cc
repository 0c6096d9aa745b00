#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "port/atomic.h"
#include "store_fixture.h"

namespace tallowcask {
namespace {

using testing::StoreTest;

// Takes a reference the way a reader does: under the shared lock.
SessionRecord* hold(SessionStore* store, const std::string& key) {
  const int32_t shard = shard_of(key.c_str());
  lock_shared(store, shard);
  SessionRecord* record = store->tables[shard]->find(key.data(), static_cast<uint32_t>(key.size()));
  if (record != nullptr)
    port::atomic_increment(&record->refs);
  unlock_shared(store, shard);
  return record;
}

TEST_F(StoreTest, ReaderThatFinishesLastFreesTheReplacedRecord) {
  set("r", "old");
  SessionRecord* held = hold(&store_, "r");
  ASSERT_NE(held, nullptr);
  set("r", "new");  // the table lets go of its reference; the reader's keeps the record alive
  EXPECT_EQ(held->refs, 1);
  EXPECT_EQ(std::string(held->data, static_cast<size_t>(held->length)), "old");
  EXPECT_EQ(get("r"), "new");
  EXPECT_TRUE(release_record(held));  // the reader was last: it frees
}

TEST_F(StoreTest, ErasedRecordIsFreedByTheLastOfSeveralReaders) {
  set("r", "bytes");
  SessionRecord* first = hold(&store_, "r");
  SessionRecord* second = hold(&store_, "r");
  ASSERT_EQ(first, second);
  EXPECT_EQ(first->refs, 3);
  erase(&store_, "r");
  EXPECT_FALSE(release_record(first));
  EXPECT_TRUE(release_record(second));
}

TEST_F(StoreTest, ReleaseOfTheOnlyReferenceFreesAtOnce) {
  SessionRecord* record = new_record("abc", 3, 1);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->refs, 1);
  EXPECT_TRUE(release_record(record));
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
  std::thread reader([&] {
    char* bytes = nullptr;
    int32_t length = 0;
    ASSERT_EQ(fetch(&store_, "p", parking.allocator, &bytes, &length), 0);
    seen.assign(bytes, static_cast<size_t>(length));
    std::free(bytes);
  });
  parking.parked.get_future().wait();
  set("p", "after");  // neither may free the record the reader is copying
  erase(&store_, "p");
  parking.resume.set_value();
  reader.join();
  EXPECT_EQ(seen, "before");
  EXPECT_EQ(get("p"), std::nullopt);
}

}  // namespace
}  // namespace tallowcask
