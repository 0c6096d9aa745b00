#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "dump_fixture.h"

namespace tallowcask {
namespace {

using testing::DumpTest;
using testing::ScratchStore;

constexpr int kWriters = 4;
constexpr int kKeysPerWriter = 64;
constexpr int kSaves = 5;

std::string key_of(int writer, int i) {
  return std::to_string(writer) + "k" + std::to_string(i);
}

// The value a writer puts at a given round: "<key>:<round>", so a dump shows whether the bytes
// it holds for a key were ever that key's.
std::string value_of_round(const std::string& key, int64_t round) {
  return key + ":" + std::to_string(round);
}

// Saves while writers keep replacing and erasing sessions. Every dump must load whole, holding
// for each key bytes some writer put under it, with that round's stamp.
TEST_F(DumpTest, SaveWhileOtherThreadsWrite) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([this, w, &stop] {
      for (int round = 0; !stop.load(); ++round) {
        const std::string key = key_of(w, round % kKeysPerWriter);
        const std::string value = value_of_round(key, round);
        put(&store_, key.c_str(), value.data(), static_cast<int32_t>(value.size()), round);
        if (round % 7 == 0)
          erase(&store_, key_of(w, (round + 3) % kKeysPerWriter).c_str());
      }
    });
  }
  for (int s = 0; s < kSaves; ++s) {
    const std::string dump = path("dump" + std::to_string(s));
    ASSERT_EQ(save(dump).rc, 0);
    ScratchStore loaded;
    ASSERT_EQ(load_into(&loaded.store, dump).rc, 0);
    for (int32_t shard = 0; shard < kShardCount; ++shard) {
      const ShardTable* table = loaded.store.tables[shard];
      for (auto pos = table->first(); !ShardTable::at_end(pos); pos = ShardTable::next(pos)) {
        const TableKey key = ShardTable::key_at(pos);
        const SessionRecord* record = ShardTable::value_at(pos);
        EXPECT_EQ(value_of(record),
                  value_of_round(std::string(key.bytes, key.length), record->stamp));
      }
    }
  }
  stop = true;
  for (auto& writer : writers)
    writer.join();
}

}  // namespace
}  // namespace tallowcask
