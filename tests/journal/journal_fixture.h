// JournalTest: a scratch directory of its own per test, stores to fill and compare, and helpers
// that read the files beside a dump and describe a store's contents as one string.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "journal/journal_replay.h"
#include "service/session_service.h"
#include "store/session_store.h"
#include "tests/support/temp_dir.h"

namespace tallowcask::testing {

struct OwnedStore {
  SessionStore store;
};

// Every stored session as key -> (stamp, bytes).
using Contents = std::map<std::string, std::pair<int64_t, std::string>>;

inline Contents contents_of(SessionStore* store) {
  Contents out;
  ShardSnapshot snapshot;
  for (int32_t shard = 0; shard < kShardCount; ++shard) {
    EXPECT_EQ(store->snapshot_shard(shard, &snapshot), 0);
    for (const SnapshotEntry& entry : snapshot) {
      const SessionRecord* record = entry.record;
      out[std::string(record->key(), record->key_length)] = {
          entry.stamp, std::string(record->data(), static_cast<size_t>(record->length))};
    }
    snapshot.clear();
  }
  return out;
}

class JournalTest : public TempDirTest {
 protected:
  std::string journal() const { return journal_path(dump_.c_str()); }
  std::string journal_file() const { return journal(); }
  std::string next_journal() const { return next_journal_path(dump_.c_str()); }

  // What a fresh process would serve: a new store filled from the files.
  Contents filled(FillStats* stats = nullptr) { return filled_from(dump_, stats); }
  Contents filled_from(const std::string& dump, FillStats* stats = nullptr) {
    OwnedStore fresh;
    FillStats own;
    ::testing::internal::CaptureStderr();
    fill_store(&fresh.store, dump.c_str(), stats != nullptr ? stats : &own);
    last_stderr_ = ::testing::internal::GetCapturedStderr();
    return contents_of(&fresh.store);
  }

  static bool exists(const std::string& file) { return std::filesystem::exists(file); }

  const std::string dump_ = path("sessions.dump");
  std::string last_stderr_;
};

// What the module does at a process's first session use after a boot, then one write: a
// service on the files fills the store from them and appends the write; the store file is
// removed after it, as a boot leaves it. Returns the write's outcome.
inline Outcome module_write(const std::string& dump, const std::string& key,
                            const std::string& value, const JournalOptions& options = {}) {
  ServiceOptions shared;
  shared.persistence = Persistence::kShared;
  shared.stamp_from = StampFrom::kRequestStart;
  Outcome outcome;
  {
    SessionService service(shared);
    service.start(dump.c_str(), options);
    outcome = service.write({key.c_str(), key.size()}, value.data(), value.size(), 1000.0);
    service.stop();
  }
  std::filesystem::remove(dump + ".store");
  return outcome;
}

}  // namespace tallowcask::testing
