#include <gtest/gtest.h>

#include <string>

#include "dump_fixture.h"
#include "tests/support/test_threads.h"

namespace tallowcask {
namespace {

using testing::DumpTest;
using testing::ScratchStore;
using testing::TestThreads;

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

// Saves taken while other threads change the store: each dump loads whole, and `check` holds for
// every session it holds.
class SaveUnderChange : public DumpTest {
 protected:
  template <typename Check>
  void save_and_check_each(Check check) {
    for (int s = 0; s < kSaves; ++s) {
      const std::string dump = path("dump" + std::to_string(s));
      ASSERT_EQ(save(dump).rc, 0);
      ScratchStore loaded;
      ASSERT_EQ(load_into(&loaded.store, dump).rc, 0);
      for (int32_t shard = 0; shard < kShardCount; ++shard)
        loaded.store.read_shard(shard, [&](const StripeTable& table) { table.for_each(check); });
    }
  }
};

// Saves while writers keep replacing and erasing sessions. Every dump must load whole, holding
// for each key bytes some writer put under it, with that round's stamp.
TEST_F(SaveUnderChange, SaveWhileOtherThreadsWrite) {
  TestThreads writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.start([this, w, &writers] {
      for (int round = 0; !writers.stopping(); ++round) {
        const std::string key = key_of(w, round % kKeysPerWriter);
        const std::string value = value_of_round(key, round);
        store_.put(key.c_str(), value.data(), static_cast<int32_t>(value.size()), round);
        if (round % 7 == 0)
          store_.erase(key_of(w, (round + 3) % kKeysPerWriter).c_str());
      }
    });
  }
  save_and_check_each([](const SessionRecord* record) {
    EXPECT_EQ(value_of(record),
              value_of_round(std::string(record->key(), record->key_length), record->stamp));
  });
}

// Saves while other threads refresh stamps in place (lazy writes of unchanged bytes): every dump
// loads whole, and each session in it carries a stamp some toucher gave it. Under
// ThreadSanitizer this shows the writer reads no stamp that touch is changing.
TEST_F(SaveUnderChange, SaveWhileTouchChangesStamps) {
  for (int i = 0; i < kKeysPerWriter * kWriters; ++i)
    set(key_of(i % kWriters, i), "same", 1);
  TestThreads touchers;
  for (int w = 0; w < kWriters; ++w) {
    touchers.start([this, w, &touchers] {
      for (int64_t round = 2; !touchers.stopping(); ++round) {
        const std::string key = key_of(w, static_cast<int>(round % kKeysPerWriter) * kWriters + w);
        store_.touch(key.c_str(), "same", 4, round);
      }
    });
  }
  int sessions = 0;
  save_and_check_each([&sessions](const SessionRecord* record) {
    EXPECT_EQ(value_of(record), "same");
    EXPECT_GE(record->stamp, 1);
    ++sessions;
  });
  EXPECT_EQ(sessions, kSaves * kKeysPerWriter * kWriters) << "every dump holds every session";
}

}  // namespace
}  // namespace tallowcask
