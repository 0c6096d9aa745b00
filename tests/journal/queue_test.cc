// The journal's queue: records come out of a lane in the order they went in, across takes, a take
// the heap could not finish, and threads pushing at once; the bound refuses what would not fit
// but never a lone record; tickets name the take that carries their record.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dump/dump_format.h"
#include "journal/journal_queue.h"
#include "tests/store/heap_failure.h"
#include "tests/support/test_threads.h"

namespace tallowcask {
namespace {

namespace fmt = journal_format;
using testing::TestThreads;

struct Pushed {
  std::string key;
  std::string data;
};

JournalQueue::PushResult push(JournalQueue* queue, int lane, const std::string& key,
                              const std::string& data, size_t limit = SIZE_MAX,
                              JournalQueue::Ticket* ticket = nullptr) {
  JournalRecord record;
  record.type = RecordType::kWrite;
  record.writer = 7;
  record.key = key.data();
  record.key_length = static_cast<uint32_t>(key.size());
  record.data = data.data();
  record.data_length = static_cast<int32_t>(data.size());
  JournalQueue::Ticket unused;
  return queue->push(lane, record, record_crc(record), limit, ticket != nullptr ? ticket : &unused);
}

// Every record of the batch, checked whole (crc and all), in order.
std::vector<Pushed> records_of(const JournalQueue::Batch& batch) {
  std::vector<Pushed> out;
  size_t at = 0;
  while (at < batch.size) {
    const unsigned char* prefix = batch.bytes + at;
    const uint32_t size = dump_format::decode_u32(prefix + 4);
    EXPECT_EQ(dump_format::decode_u32(prefix), record_crc(prefix + 4, prefix + 8, size));
    JournalRecord record;
    EXPECT_TRUE(decode_body(prefix + fmt::kRecordPrefixSize, size, &record));
    out.push_back({std::string(record.key, record.key_length),
                   std::string(record.data, static_cast<size_t>(record.data_length))});
    at += fmt::kRecordPrefixSize + size;
  }
  EXPECT_EQ(at, batch.size);
  EXPECT_EQ(static_cast<size_t>(batch.records), out.size());
  return out;
}

class JournalQueueTest : public ::testing::Test {
 protected:
  void TearDown() override { JournalQueue::free_batch(&batch_); }
  JournalQueue queue_;
  JournalQueue::Batch batch_;
};

TEST_F(JournalQueueTest, ALaneKeepsItsOrderAcrossTakesAndTicketsNameTheirTake) {
  JournalQueue::Ticket first, second, third;
  ASSERT_EQ(push(&queue_, 3, "k", "1", SIZE_MAX, &first), JournalQueue::PushResult::kQueued);
  ASSERT_EQ(push(&queue_, 3, "k", "2", SIZE_MAX, &second), JournalQueue::PushResult::kQueued);
  EXPECT_EQ(first.lane, 3);
  EXPECT_EQ(first.take, second.take);
  ASSERT_TRUE(queue_.take(&batch_));
  EXPECT_EQ(batch_.takes[3], first.take) << "the take that carries them is in the batch";
  ASSERT_EQ(push(&queue_, 3, "k", "3", SIZE_MAX, &third), JournalQueue::PushResult::kQueued);
  EXPECT_GT(third.take, batch_.takes[3]) << "a record pushed after a take waits for the next";
  ASSERT_TRUE(queue_.take(&batch_));
  EXPECT_EQ(batch_.takes[3], third.take);
  const std::vector<Pushed> got = records_of(batch_);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].data + got[1].data + got[2].data, "123");
  EXPECT_TRUE(queue_.empty());
  EXPECT_EQ(queue_.records_pushed(), 3);
}

// A take that could not grow the batch leaves what it could not move queued, ahead of what
// came after it.
TEST_F(JournalQueueTest, ATakeTheHeapRefusedKeepsTheOrder) {
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(push(&queue_, i % 2, "k" + std::to_string(i % 2), std::string(500, 'a' + i)),
              JournalQueue::PushResult::kQueued);
  {
    testing::HeapFailure refuse(0);
    EXPECT_FALSE(queue_.take(&batch_));
  }
  EXPECT_FALSE(queue_.empty());
  for (int i = 10; i < 14; ++i)
    ASSERT_EQ(push(&queue_, i % 2, "k" + std::to_string(i % 2), std::string(500, 'a' + i)),
              JournalQueue::PushResult::kQueued);
  ASSERT_TRUE(queue_.take(&batch_));
  EXPECT_TRUE(queue_.empty());
  std::string lane0, lane1;
  for (const Pushed& record : records_of(batch_))
    (record.key == "k0" ? lane0 : lane1) += record.data[0];
  EXPECT_EQ(lane0, "acegikm");
  EXPECT_EQ(lane1, "bdfhjln");
}

TEST_F(JournalQueueTest, TheLimitRefusesWhatWouldNotFitButNotALoneRecord) {
  const std::string big(10000, 'b');
  EXPECT_EQ(push(&queue_, 0, "k", big, 100), JournalQueue::PushResult::kQueued)
      << "an empty lane takes one record larger than the limit";
  EXPECT_EQ(push(&queue_, 0, "k", "small", 100), JournalQueue::PushResult::kFull);
  EXPECT_EQ(push(&queue_, 1, "j", "small", 0), JournalQueue::PushResult::kFull) << "no room at all";
  EXPECT_EQ(push(&queue_, 1, "j", "small", 100), JournalQueue::PushResult::kQueued);
  {
    testing::HeapFailure refuse(0);
    EXPECT_EQ(push(&queue_, 2, "i", "small"), JournalQueue::PushResult::kNoMemory);
  }
  ASSERT_TRUE(queue_.take(&batch_));
  EXPECT_EQ(records_of(batch_).size(), 2u);
}

// Threads push into shared lanes while a taker drains them: each key's records come out in the
// order its thread pushed them, none lost.
TEST_F(JournalQueueTest, ConcurrentPushesKeepEachKeysOrder) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::atomic<int> done{0};
  TestThreads pushers;
  for (int t = 0; t < kThreads; ++t) {
    pushers.start([this, t, &done, &pushers] {
      const std::string key = "t" + std::to_string(t);
      for (int i = 0; i < kEach && !pushers.stopping(); ++i) {
        // Two keys a lane: lanes are shared, as sessions share them.
        EXPECT_EQ(push(&queue_, t % (kThreads / 2), key, std::to_string(i)),
                  JournalQueue::PushResult::kQueued);
      }
      done.fetch_add(1);
    });
  }
  while (done.load() < kThreads)
    ASSERT_TRUE(queue_.take(&batch_));
  pushers.join();
  ASSERT_TRUE(queue_.take(&batch_));
  std::vector<int> next(kThreads, 0);
  for (const Pushed& record : records_of(batch_)) {
    const int t = std::stoi(record.key.substr(1));
    ASSERT_EQ(std::stoi(record.data), next[static_cast<size_t>(t)]) << record.key;
    ++next[static_cast<size_t>(t)];
  }
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(next[static_cast<size_t>(t)], kEach);
}

}  // namespace
}  // namespace tallowcask
