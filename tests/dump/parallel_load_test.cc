// The loader with inserting threads (dump/load_pipeline.h) against the loader on one thread:
// files of many pieces, records that run past a piece, refusals at a record deep in the file,
// a failed read, and a pipeline that cannot start.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "dump/dump_format.h"
#include "dump/dump_reader.h"
#include "dump_fixture.h"
#include "port/file_faults.h"
#include "port/heap.h"
#include "tests/support/test_threads.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tallowcask {
namespace {

using testing::DumpTest;
using testing::kHeader;
using testing::record_bytes;

const int kInserterCounts[] = {0, 1, 2, 3, 4, 8};

struct Session {
  std::string key;
  std::string data;
  int64_t stamp;
};

// About 9 MiB, more pieces than the pipeline's ring holds: ids over every shard, data of 0 to
// 3 KiB, and some records longer than a piece or with the longest key the format allows.
std::vector<Session> many_sessions() {
  std::mt19937 rng(7);
  std::vector<Session> sessions;
  for (int i = 0; i < 6000; ++i) {
    char id[40];
    std::snprintf(id, sizeof(id), "%08x%08x%04d", static_cast<unsigned>(rng()),
                  static_cast<unsigned>(rng()), i);
    std::string data(rng() % 3000, static_cast<char>('a' + i % 26));
    if (i % 1500 == 700)
      data.assign((1 << 20) + 12345, static_cast<char>('A' + i % 26));  // past a whole piece
    std::string key = id;
    if (i % 2000 == 999)
      key = std::string(dump_format::kMaxKeyLength - 4, 'k') + std::to_string(i);
    sessions.push_back({key, data, 1700000000 + i});
  }
  return sessions;
}

std::string dump_of(const std::vector<Session>& sessions) {
  std::string bytes = kHeader;
  for (const Session& s : sessions)
    bytes += record_bytes(s.key, s.stamp, s.data);
  return bytes;
}

// The byte record `index` starts at.
uint64_t offset_of(const std::vector<Session>& sessions, size_t index) {
  uint64_t offset = kHeader.size();
  for (size_t i = 0; i < index; ++i)
    offset += record_bytes(sessions[i].key, 0, sessions[i].data).size();
  return offset;
}

class ParallelLoad : public DumpTest {
 protected:
  void TearDown() override {
    port::disarm_file_faults();
    DumpTest::TearDown();
  }

  // Whether `store` holds exactly sessions[0, count) (and `extra` more sessions besides).
  static void expect_holds(SessionStore* store, const std::vector<Session>& sessions, size_t count,
                           uint32_t extra = 0) {
    EXPECT_EQ(stored_count(store), count + extra);
    for (size_t i = 0; i < count; ++i) {
      const SessionRecord* record = stored_in(store, sessions[i].key);
      ASSERT_NE(record, nullptr) << "record " << i;
      EXPECT_EQ(value_of(record), sessions[i].data) << "record " << i;
      EXPECT_EQ(record->stamp, sessions[i].stamp) << "record " << i;
    }
  }
};

// Saved by the writer, so with its companion: every count of inserters loads every session and
// agrees with the companion's count, length and CRC-32C.
TEST_F(ParallelLoad, EveryInserterCountLoadsEverySession) {
  const std::vector<Session> sessions = many_sessions();
  for (const Session& s : sessions)
    set(s.key, s.data, s.stamp);
  ASSERT_EQ(save(path("dump")).rc, 0);
  for (const int inserters : kInserterCounts) {
    SCOPED_TRACE(std::to_string(inserters) + " inserters");
    testing::ScratchStore fresh;
    const auto out = load_with(&fresh.store, path("dump"), inserters);
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.err, "");
    expect_holds(&fresh.store, sessions, sessions.size());
  }
}

enum class Refusal { kDuplicate, kStoredBefore, kNoMemory };

struct RefusalCase {
  const char* name;
  Refusal refusal;
  size_t at;  // the refused record
};

// Fails every allocation of one size: that of the record refused, whose data length no other
// record shares.
std::atomic<size_t> refused_size{0};
bool refuse_one_size(void*, size_t size) {
  return size == refused_size.load();
}

// Whatever inserter refuses the record, and whatever the others stored after it meanwhile,
// the store is left with the records before it, as a load on one thread leaves it, and the
// message names the record's offset and that count.
TEST_F(ParallelLoad, ARefusedRecordKeepsJustTheRecordsBeforeIt) {
  const RefusalCase cases[] = {
      {"a key met before, early in the file", Refusal::kDuplicate, 2100},
      {"a key met before, late in the file", Refusal::kDuplicate, 5500},
      {"a key stored before the load", Refusal::kStoredBefore, 4400},
      {"no memory for a record", Refusal::kNoMemory, 3300},
      {"no memory for the first record", Refusal::kNoMemory, 0},
  };
  for (const RefusalCase& c : cases) {
    std::vector<Session> sessions = many_sessions();
    if (c.refusal == Refusal::kDuplicate)
      sessions[c.at].key = sessions[c.at - 2000].key;
    if (c.refusal == Refusal::kNoMemory)
      sessions[c.at].data.assign(4321, 'm');  // no other record is 4,321 bytes long
    const std::string bytes = dump_of(sessions);
    for (const int inserters : kInserterCounts) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(inserters) + " inserters");
      testing::ScratchStore fresh;
      if (c.refusal == Refusal::kStoredBefore) {
        ASSERT_EQ(fresh.store.put(sessions[c.at].key.c_str(), "live", 4, 5), 0);
      }
      write_file(path("dump"), bytes);
      testing::Outcome out;
      if (c.refusal == Refusal::kNoMemory) {
        refused_size =
            SessionRecord::record_size(static_cast<uint32_t>(sessions[c.at].key.size()), 4321);
        port::set_heap_failure(&refuse_one_size, nullptr);
        out = load_with(&fresh.store, path("dump"), inserters);
        port::set_heap_failure(nullptr, nullptr);
      } else {
        out = load_with(&fresh.store, path("dump"), inserters);
      }
      EXPECT_EQ(out.rc, -1);
      const std::string at = "at byte " + std::to_string(offset_of(sessions, c.at)) + ": ";
      EXPECT_NE(out.err.find(at), std::string::npos) << out.err;
      const std::string served =
          c.at == 0 ? "no session is served" : std::to_string(c.at) + " sessions are served";
      EXPECT_NE(out.err.find(served), std::string::npos) << out.err;
      if (c.refusal == Refusal::kNoMemory) {
        EXPECT_NE(out.err.find("out of memory for a record of 4321 bytes"), std::string::npos)
            << out.err;
      } else {
        EXPECT_TRUE(out.err.starts_with("Invalid session file\n")) << out.err;
        EXPECT_NE(out.err.find("the record's key came before"), std::string::npos) << out.err;
      }
      expect_holds(&fresh.store, sessions, c.at, c.refusal == Refusal::kStoredBefore ? 1 : 0);
      if (c.refusal == Refusal::kStoredBefore) {
        EXPECT_EQ(value_of(stored_in(&fresh.store, sessions[c.at].key)), "live");
      }
      remove_names_starting("dump.damaged-");
      remove_names_starting("dump.unloaded-");
    }
  }
}

// A read the system fails is named with its reason, and the records before the piece it was to
// bring stay loaded: the same ones whichever thread reads.
TEST_F(ParallelLoad, AFailedReadStopsAtTheSameRecordOnEveryThread) {
  const std::vector<Session> sessions = many_sessions();
  const std::string bytes = dump_of(sessions);
  for (const int nth : {1, 4, 7}) {
    int64_t kept = -1;
    for (const int inserters : kInserterCounts) {
      SCOPED_TRACE("read " + std::to_string(nth) + " failing, " + std::to_string(inserters) +
                   " inserters");
      testing::ScratchStore fresh;
      write_file(path("dump"), bytes);
      port::arm_file_fault(port::FileStep::kRead, nth);
      const auto out = load_with(&fresh.store, path("dump"), inserters);
      port::disarm_file_faults();
      EXPECT_EQ(out.rc, -1);
      EXPECT_NE(out.err.find(": a read failed: "), std::string::npos) << out.err;
      if (kept < 0)
        kept = stored_count(&fresh.store);
      EXPECT_EQ(stored_count(&fresh.store), kept);
      if (nth == 1) {
        EXPECT_EQ(kept, 0);
      } else {
        EXPECT_GT(kept, 0);
      }
      remove_names_starting("dump.damaged-");
    }
  }
}

// The pipeline's first piece refused by the heap: the load goes ahead on the loading thread.
std::atomic<int> piece_refusals{0};
bool refuse_one_piece(void*, size_t size) {
  return size == DumpInput::kMaxCarry + (size_t{1} << 20) && piece_refusals.fetch_add(1) == 0;
}

TEST_F(ParallelLoad, APipelineThatCannotStartLoadsOnTheLoadingThread) {
  const std::vector<Session> sessions = many_sessions();
  write_file(path("dump"), dump_of(sessions));
  testing::ScratchStore fresh;
  piece_refusals = 0;
  port::set_heap_failure(&refuse_one_piece, nullptr);
  const auto out = load_with(&fresh.store, path("dump"), 4);
  port::set_heap_failure(nullptr, nullptr);
  EXPECT_EQ(piece_refusals.load(), 2);  // the pipeline's, then the loading thread's own
  EXPECT_EQ(out.rc, 0);
  EXPECT_EQ(out.err, "");
  expect_holds(&fresh.store, sessions, sessions.size());
}

#if !defined(_WIN32)
// A fork while the inserters store: the child can take every stripe's lock (none is held by a
// thread it does not have), and the parent's load goes on to the end.
TEST_F(ParallelLoad, AForkDuringALoadLeavesTheChildNoStripeLockHeld) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not follow a threaded process into a forked child";
#endif
  const std::vector<Session> sessions = many_sessions();
  write_file(path("dump"), dump_of(sessions));
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing::ScratchStore fresh;
    std::atomic<bool> done{false};
    testing::TestThreads threads;
    threads.start([&] {
      EXPECT_EQ(load_dump_with(&fresh.store, path("dump").c_str(), 4), 0);
      done = true;
    });
    // Forks one after the other while the load goes on.
    int forks = 0;
    while (!done.load() || forks == 0) {
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        alarm(30);  // a stripe lock inherited held would hang the child: fail it instead
        for (int32_t stripe = 0; stripe < kStripeCount; ++stripe)
          fresh.store.write_stripe(stripe, [](StripeTable&) {});
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "fork " << forks;
      ++forks;
    }
    threads.join();
    expect_holds(&fresh.store, sessions, sessions.size());
  }
}
#endif

}  // namespace
}  // namespace tallowcask
