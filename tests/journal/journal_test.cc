// The journal as a serving process uses it: changes reach the file at once and survive without
// a shutdown, destroys never come back, compaction keeps everything, a second process follows,
// a forked child appends as itself, and many threads at once leave the files equal to the store.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>

#include "journal_fixture.h"
#include "port/log_file.h"
#include "tests/support/test_threads.h"

#if !defined(_WIN32)
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tallowcask {
namespace {

using testing::Contents;
using testing::contents_of;
using testing::JournalTest;
using testing::OwnedStore;
using testing::TestThreads;
using testing::write_value;

// Waits (bounded) until the journal has appended `count` records.
bool written(Journal* journal, int64_t count) {
  for (int i = 0; i < 2000; ++i) {
    if (journal->stats().records_written >= count)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Leaves the files of a process that wrote each (key, value) in turn at stamp 1000, each in
// the journal before the next, and ended.
void seed_journal(const std::string& dump,
                  std::initializer_list<std::pair<std::string, std::string>> sessions) {
  OwnedStore seed;
  Journal writer(&seed.store, dump.c_str());
  writer.fill();
  for (const auto& [key, value] : sessions) {
    write_value(&writer, key, value);
    writer.drain();
  }
}

// Two processes serving from the same files: writers 101 and 202, each with a store of its own
// and otherwise the same options.
struct TwoWriters {
  TwoWriters(const std::string& dump, const JournalOptions& options)
      : a(&a_store.store, dump.c_str(), as_writer(options, 101)),
        b(&b_store.store, dump.c_str(), as_writer(options, 202)) {}

  // Each writes what it has queued, then takes in what the other wrote.
  void settle() {
    a.drain();
    b.drain();
    a.catch_up();
    b.catch_up();
  }

  static JournalOptions as_writer(JournalOptions options, uint32_t writer) {
    options.writer = writer;
    return options;
  }

  OwnedStore a_store;
  OwnedStore b_store;
  Journal a;
  Journal b;
};

// Options under which a process looks for the other's appends at every catch_up.
JournalOptions following_at_once() {
  JournalOptions options;
  options.follow_interval_us = 0;
  return options;
}

// Options under which a change that does not wait for its append returns long before it is in
// the file (a writer that is not woken waits 1 s between takes), and a process looks for others
// at every call.
JournalOptions telling_waits() {
  JournalOptions options = following_at_once();
  options.gather_us = 1000000;
  return options;
}

TEST_F(JournalTest, WritesReachTheFileWithoutAShutdown) {
  OwnedStore live;
  Journal journal(&live.store, dump_.c_str());
  ASSERT_EQ(journal.fill(), 0);
  EXPECT_FALSE(exists(journal_file())) << "nothing is written before the first change";
  ASSERT_EQ(write_value(&journal, "a1", "one", 1001), 0);
  ASSERT_EQ(write_value(&journal, "b2", "two", 1002), 0);
  ASSERT_EQ(write_value(&journal, "a1", "uno", 1003), 0);
  ASSERT_TRUE(written(&journal, 3));
  // As a kill -9 would leave it: no drain, no dump.
  EXPECT_FALSE(exists(dump_));
  EXPECT_EQ(filled(), (Contents{{"a1", {1003, "uno"}}, {"b2", {1002, "two"}}}));
  EXPECT_EQ(filled(), contents_of(&live.store));
}

TEST_F(JournalTest, DestroyReturnsOnceItIsOnDisk) {
  OwnedStore live;
  Journal journal(&live.store, dump_.c_str());
  journal.fill();
  ASSERT_EQ(write_value(&journal, "a1", "secret"), 0);
  ASSERT_EQ(journal.destroy("a1"), 0);
  // No waiting: the destroy is in the file when destroy() returns.
  EXPECT_EQ(filled(), Contents{});
  EXPECT_GE(journal.stats().syncs, 1);
}

TEST_F(JournalTest, TouchJournalsOnlyAChangedStamp) {
  OwnedStore live;
  Journal journal(&live.store, dump_.c_str());
  journal.fill();
  ASSERT_EQ(write_value(&journal, "a1", "same", 1000), 0);
  ASSERT_EQ(journal.touch("a1", "same", 4, 1000), 0);  // nothing changes: no record
  ASSERT_EQ(journal.touch("a1", "same", 4, 1005), 0);  // a stamp record
  ASSERT_EQ(journal.touch("a1", "diff", 4, 1006), 0);  // a write record
  ASSERT_EQ(journal.touch("b2", "new", 3, 1007), 0);   // a write record
  journal.drain();
  EXPECT_EQ(journal.stats().records_written, 4);
  EXPECT_EQ(filled(), (Contents{{"a1", {1006, "diff"}}, {"b2", {1007, "new"}}}));
}

TEST_F(JournalTest, ExpiryIsJournaled) {
  OwnedStore live;
  Journal journal(&live.store, dump_.c_str());
  journal.fill();
  write_value(&journal, "a1", "old", 100);
  write_value(&journal, "b2", "new", 900);
  ASSERT_EQ(expire_before(&live.store, 500), 1);
  journal.expired(500);
  journal.drain();
  EXPECT_EQ(filled(), (Contents{{"b2", {900, "new"}}}));
}

TEST_F(JournalTest, AProcessThatOnlyReadsNeverWrites) {
  seed_journal(dump_, {{"a1", "one"}});
  const std::string before = read_file(journal_file());
  std::filesystem::remove(dump_ + ".lock");
  OwnedStore live;
  Journal reader(&live.store, dump_.c_str());
  ASSERT_EQ(reader.fill(), 0);
  reader.catch_up();
  reader.drain();
  EXPECT_EQ(contents_of(&live.store), (Contents{{"a1", {1000, "one"}}}));
  EXPECT_EQ(read_file(journal_file()), before);
  EXPECT_FALSE(exists(dump_));
  EXPECT_FALSE(exists(dump_ + ".lock"));
}

TEST_F(JournalTest, CompactionWritesTheDumpAndStartsANewGeneration) {
  OwnedStore live;
  JournalOptions options;
  options.compact_min_bytes = 4096;
  Journal journal(&live.store, dump_.c_str(), options);
  journal.fill();
  const std::string value(200, 'v');
  for (int i = 0; i < 200; ++i)
    write_value(&journal, "k" + std::to_string(i % 20), value + std::to_string(i), 1000 + i);
  journal.destroy("k3");
  journal.drain();
  const JournalStats stats = journal.stats();
  EXPECT_GE(stats.compactions, 1);
  EXPECT_TRUE(exists(dump_));
  EXPECT_FALSE(exists(next_journal()));
  EXPECT_EQ(filled(), contents_of(&live.store));
  // Compacted with nothing queued, the journal is its header alone.
  ASSERT_EQ(journal.compact_now(), 0);
  EXPECT_EQ(std::filesystem::file_size(journal_file()), journal_format::kHeaderSize);
  EXPECT_EQ(filled(), contents_of(&live.store));
  EXPECT_EQ(contents_of(&live.store).size(), 19u);
  // And writes after it land in the new generation.
  write_value(&journal, "z9", "after");
  journal.drain();
  EXPECT_EQ(filled(), contents_of(&live.store));
}

// An operator removes the journal while the server runs: nothing the process holds is lost.
TEST_F(JournalTest, AJournalRemovedWhileInUseIsWrittenAnew) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows keeps the name of a file removed while open until it is closed";
#endif
  OwnedStore live;
  Journal journal(&live.store, dump_.c_str());
  journal.fill();
  write_value(&journal, "a1", "before");
  journal.drain();
  std::filesystem::remove(journal_file());
  ::testing::internal::CaptureStderr();
  write_value(&journal, "b2", "after");
  journal.drain();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("was removed or replaced while in use"), std::string::npos) << err;
  EXPECT_EQ(filled(), (Contents{{"a1", {1000, "before"}}, {"b2", {1000, "after"}}}));
}

TEST_F(JournalTest, TornTailIsRemovedByTheNextWriter) {
  seed_journal(dump_, {{"a1", "one"}});
  const std::string good = read_file(journal_file());
  write_file(journal_file(), good + std::string("\x12\x34\x56\x78\x40\x00\x00\x00WTF", 11));
  OwnedStore live;
  Journal journal(&live.store, dump_.c_str());
  ::testing::internal::CaptureStderr();
  journal.fill();
  write_value(&journal, "b2", "two");
  journal.drain();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tallowcask: the last 11 bytes of"), std::string::npos) << err;
  EXPECT_NE(err.find("removed 11 bytes"), std::string::npos) << err;
  EXPECT_EQ(filled(), (Contents{{"a1", {1000, "one"}}, {"b2", {1000, "two"}}}));
  EXPECT_EQ(last_stderr_, "");
}

// Bit rot in the middle: the records after it may be good, so the damaged journal is kept
// aside whole, never cut; the sessions read before the damage go to a new dump.
TEST_F(JournalTest, DamageInTheMiddleIsKeptAsideNotCut) {
  seed_journal(dump_, {{"a1", "one"}, {"b2", "two"}, {"c3", "three"}});
  std::string bytes = read_file(journal_file());
  const std::string damaged_copy = [&] {
    std::string copy = bytes;
    copy[copy.find("two")] = 'T';  // inside b2's record: its crc no longer matches
    return copy;
  }();
  write_file(journal_file(), damaged_copy);
  OwnedStore live;
  Journal journal(&live.store, dump_.c_str());
  ::testing::internal::CaptureStderr();
  journal.fill();
  write_value(&journal, "d4", "four");
  journal.drain();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("is damaged at byte"), std::string::npos) << err;
  // The file as it was is kept, and the record after the damage is served.
  std::string kept;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    if (entry.path().filename().string().rfind("sessions.dump.journal.damaged-", 0) == 0)
      kept = read_file(entry.path().string());
  }
  EXPECT_EQ(kept, damaged_copy) << listing();
  EXPECT_EQ(filled(),
            (Contents{{"a1", {1000, "one"}}, {"c3", {1000, "three"}}, {"d4", {1000, "four"}}}));
}

// Two processes serving from the same files (a graceful restart's overlap): each sees the
// other's changes before its next read, and the files stay the truth for both.
TEST_F(JournalTest, TwoWritersFollowEachOther) {
  JournalOptions options = following_at_once();
  options.compact_min_bytes = 2048;
  TwoWriters two(dump_, options);
  auto& [a_store, b_store, a, b] = two;
  a.fill();
  b.fill();
  const std::string value(100, 'x');
  for (int i = 0; i < 100; ++i) {
    Journal& j = i % 2 == 0 ? a : b;
    write_value(&j, "k" + std::to_string(i % 10), value + std::to_string(i), 2000 + i);
    if (i % 7 == 0)
      j.destroy(("k" + std::to_string(i % 10)).c_str());
    // Each waits for its own records to be written, then the other reads.
    j.drain();
    (i % 2 == 0 ? b : a).catch_up();
  }
  two.settle();
  EXPECT_EQ(contents_of(&a_store.store), contents_of(&b_store.store));
  EXPECT_EQ(filled(), contents_of(&a_store.store));
  EXPECT_GE(a.stats().compactions + b.stats().compactions, 1);
  EXPECT_GT(a.stats().foreign_records, 0);
  EXPECT_EQ(a.stats().other_writer, 202u);
}

// Two processes on the same files (a restart's overlap): a client going from one to the other
// at once reads what it changed last, with the default gather and follow intervals, so that its
// next write builds on it instead of a stale copy. Both when they have met each other's records
// already and at first contact, when each knows the other only as alive (on files an earlier
// process left, as at a restart).
TEST_F(JournalTest, OverlappingWritersReadEachOthersLastChange) {
  for (const bool met : {true, false}) {
    SCOPED_TRACE(met ? "after each applied a record of the other" : "at first contact");
    const testing::TempDir dir;
    const std::string dump = (dir.path() / "sessions.dump").string();
    seed_journal(dump, {{"earlier", "process"}});
    TwoWriters two(dump, JournalOptions());
    auto& [a_store, b_store, a, b] = two;
    a.fill();
    b.fill();
    // Each applies one record of the other.
    const auto meet = [](Journal* writer, Journal* reader, const char* key) {
      write_value(writer, key, "x");
      writer->drain();
      for (int i = 0; i < 200 && reader->stats().foreign_records == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // past the follow interval
        reader->catch_up();
      }
    };
    if (met) {
      meet(&a, &b, "hello-a");
      meet(&b, &a, "hello-b");
      ASSERT_GT(a.stats().foreign_records, 0);
      ASSERT_GT(b.stats().foreign_records, 0);
    } else {
      // Each has read lately (its next look at the files is due only a follow interval on).
      a.catch_up();
      b.catch_up();
    }

    const std::string key = "counter";
    int count = 0;      // the session's value, 0 when it is not stored
    int64_t stamp = 0;  // and its stamp
    for (int round = 0; round < 600; ++round) {
      Journal& j = round % 2 == 0 ? a : b;
      SessionStore& store = round % 2 == 0 ? a_store.store : b_store.store;
      j.catch_up();
      const Contents seen = contents_of(&store);
      const auto at = seen.find(key);
      if (count == 0) {
        ASSERT_EQ(at, seen.end()) << "round " << round << ": a destroyed session came back";
      } else {
        ASSERT_NE(at, seen.end()) << "round " << round << ": the session is missing";
        ASSERT_EQ(at->second.second, std::to_string(count)) << "round " << round << ": stale bytes";
        ASSERT_EQ(at->second.first, stamp) << "round " << round << ": stale stamp";
      }
      const int64_t next_stamp = 5000 + round;
      switch (round % 10) {
        case 9:  // sign out
          ASSERT_EQ(j.destroy(key.c_str()), 0);
          count = 0;
          break;
        case 3:  // a touch that only refreshes the stamp
          if (count > 0) {
            const std::string bytes = std::to_string(count);
            ASSERT_EQ(
                j.touch(key.c_str(), bytes.data(), static_cast<int32_t>(bytes.size()), next_stamp),
                0);
            stamp = next_stamp;
            break;
          }
          [[fallthrough]];
        case 6: {  // a touch that stores changed bytes
          const std::string bytes = std::to_string(count + 1);
          ASSERT_EQ(
              j.touch(key.c_str(), bytes.data(), static_cast<int32_t>(bytes.size()), next_stamp),
              0);
          ++count;
          stamp = next_stamp;
          break;
        }
        default:
          ASSERT_EQ(write_value(&j, key, std::to_string(count + 1), next_stamp), 0);
          ++count;
          stamp = next_stamp;
      }
    }
    two.settle();
    EXPECT_EQ(contents_of(&a_store.store), contents_of(&b_store.store));
    EXPECT_EQ(filled_from(dump), contents_of(&a_store.store));
  }
}

// A process that comes while another has answered a change alone, not yet in the file (its
// writer gathers for a second): the newcomer does not serve before the other has seen it and
// appended that change, however long its writer would have gathered.
TEST_F(JournalTest, ANewcomerWaitsForWhatTheOtherAnsweredAlone) {
  write_file(dump_ + ".lock", "");  // as an earlier writer leaves it
  OwnedStore old_store;
  Journal old_one(&old_store.store, dump_.c_str(), TwoWriters::as_writer(telling_waits(), 101));
  old_one.fill();
  ASSERT_EQ(write_value(&old_one, "answered", "alone"), 0);
  ASSERT_EQ(old_one.stats().records_written, 0);
  OwnedStore new_store;
  Journal newcomer(&new_store.store, dump_.c_str(), TwoWriters::as_writer(JournalOptions(), 202));
  std::atomic<bool> filled{false};
  {
    TestThreads threads;
    threads.start([&] {
      newcomer.fill();
      filled.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(filled.load()) << "served before the other had seen it";
    old_one.catch_up();  // a read of the old process: it sees the newcomer
  }
  EXPECT_TRUE(filled.load());
  newcomer.catch_up();
  EXPECT_EQ(contents_of(&new_store.store).count("answered"), 1u);
  old_one.drain();
}

// A newcomer beside a process whose request threads keep reading and writing: the old process
// sees it at its next look, and once what it answered alone is in the file lets the newcomer
// go on, long before the wait's bound of a second, though its queue is never empty.
TEST_F(JournalTest, ANewcomerBesideABusyProcessGoesOnOnceItSettled) {
  seed_journal(dump_, {{"earlier", "process"}});
  OwnedStore old_store;
  Journal old_one(&old_store.store, dump_.c_str(), TwoWriters::as_writer(JournalOptions(), 101));
  old_one.fill();
  OwnedStore new_store;
  Journal newcomer(&new_store.store, dump_.c_str(), TwoWriters::as_writer(JournalOptions(), 202));
  std::chrono::steady_clock::duration waited{};
  {
    TestThreads threads;
    for (int t = 0; t < 4; ++t) {
      threads.start([&old_one, &threads, t] {
        const std::string key = "busy" + std::to_string(t);
        for (int i = 0; !threads.stopping(); ++i) {
          old_one.catch_up();
          write_value(&old_one, key, std::to_string(i), 1000 + i);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto start = std::chrono::steady_clock::now();
    newcomer.fill();
    waited = std::chrono::steady_clock::now() - start;
  }
  EXPECT_LT(waited, std::chrono::milliseconds(900)) << "the old process never settled";
  old_one.drain();
  newcomer.catch_up();
  EXPECT_EQ(contents_of(&new_store.store), contents_of(&old_store.store));
}

// In a folder without a lock file, a reader that filled there makes none, and joins at its next
// look once the first writer has made one: from then on that writer's changes wait for their
// append.
TEST_F(JournalTest, AReaderFromBeforeTheLockFileJoinsAtItsNextLook) {
  OwnedStore reader_store;
  Journal reader(&reader_store.store, dump_.c_str(), TwoWriters::as_writer(JournalOptions(), 202));
  reader.fill();
  reader.catch_up();
  EXPECT_FALSE(exists(dump_ + ".lock"));
  OwnedStore writer_store;
  Journal writer(&writer_store.store, dump_.c_str(), TwoWriters::as_writer(telling_waits(), 101));
  writer.fill();
  ASSERT_EQ(write_value(&writer, "first", "1"), 0);  // makes the lock file
  writer.drain();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // past the reader's follow interval
  reader.catch_up();
  EXPECT_EQ(contents_of(&reader_store.store).count("first"), 1u);
  ASSERT_EQ(write_value(&writer, "second", "2"), 0);
  EXPECT_EQ(writer.stats().records_written, 2) << "answered before its record was in the file";
  writer.drain();
}

// A change waits for its append only while another process shares the files: alone, it returns
// while the writer still gathers; once another has its journal open (before either has applied
// a record of the other), it returns with its record in the file, without waiting for the
// gather interval; once the other is gone, it no longer waits.
TEST_F(JournalTest, OnlyAKnownOverlapWaitsForTheAppend) {
  OwnedStore a_store;
  write_file(dump_ + ".lock", "");  // as an earlier writer leaves it: no creator's pause
  Journal a(&a_store.store, dump_.c_str(), TwoWriters::as_writer(telling_waits(), 101));
  a.fill();

  ASSERT_EQ(write_value(&a, "alone", "1"), 0);
  EXPECT_EQ(a.stats().records_written, 0) << "a process alone waited for its append";
  a.drain();
  ASSERT_EQ(a.stats().records_written, 1);

  {
    OwnedStore b_store;
    Journal b(&b_store.store, dump_.c_str(), TwoWriters::as_writer(JournalOptions(), 202));
    b.fill();  // applies a's record from the file: nothing of a as a writer met yet
    ASSERT_EQ(b.stats().foreign_records, 0);
    ASSERT_EQ(write_value(&a, "overlap", "2"), 0);
    EXPECT_EQ(a.stats().records_written, 2) << "answered before its record was in the file";
    b.catch_up();
    EXPECT_EQ(contents_of(&b_store.store).count("overlap"), 1u);
    b.drain();
  }

  ASSERT_EQ(write_value(&a, "alone-again", "3"), 0);
  EXPECT_EQ(a.stats().records_written, 2) << "waited for its append after the other had gone";
  a.drain();
  EXPECT_EQ(filled().size(), 3u);
}

TEST_F(JournalTest, ALongOverlapGetsOneNotice) {
  JournalOptions options = following_at_once();
  options.overlap_seconds = 1;
  TwoWriters two(dump_, options);
  auto& [a_store, b_store, a, b] = two;
  a.fill();
  b.fill();
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 6; ++i) {
    write_value(&b, "b" + std::to_string(i), "x");
    b.drain();
    a.catch_up();
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tallowcask: processes 101 and 202 have both served sessions from"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("tallowcask:"), err.rfind("tallowcask:")) << "one notice only: " << err;
  EXPECT_TRUE(a.stats().overlap_noticed);
}

// After this process compacts, its new journal is shorter than its last append to the old one:
// another process's first records there are still seen at once, not taken for its own append.
TEST_F(JournalTest, AFollowerSeesAppendsRightAfterItsOwnCompaction) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows does not rename over a journal another process holds open: the "
                  "compaction waits for a later one";
#endif
  TwoWriters two(dump_, following_at_once());
  auto& [a_store, b_store, a, b] = two;
  a.fill();
  ASSERT_EQ(write_value(&a, "big", std::string(64 * 1024, 'x')), 0);
  a.drain();
  b.fill();
  ASSERT_EQ(a.compact_now(), 0);
  ASSERT_EQ(write_value(&b, "after", "seen"), 0);
  b.drain();
  a.catch_up();
  EXPECT_EQ(contents_of(&a_store.store), contents_of(&b_store.store));
}

// A process that filled before any journal existed, while another wrote and compacted: the
// first journal it opens is a later generation, and it reads the new dump before it.
TEST_F(JournalTest, AFollowerThatFoundNoJournalReadsTheDumpOfACompaction) {
  TwoWriters two(dump_, following_at_once());
  auto& [a_store, b_store, a, b] = two;
  a.fill();
  b.fill();  // no files yet
  ASSERT_EQ(write_value(&a, "before", "compacted"), 0);
  ASSERT_EQ(a.compact_now(), 0);
  ASSERT_EQ(write_value(&a, "after", "journaled"), 0);
  a.drain();
  b.catch_up();
  EXPECT_EQ(contents_of(&b_store.store), contents_of(&a_store.store));
  ASSERT_EQ(write_value(&b, "from-b", "x"), 0);  // b's own first append, same check
  b.drain();
  a.catch_up();
  EXPECT_EQ(contents_of(&b_store.store), contents_of(&a_store.store));
  EXPECT_EQ(filled(), contents_of(&a_store.store));
}

TEST_F(JournalTest, AProcessThatSleptThroughACompactionFillsAfresh) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows keeps a name while a process holds the file: no generation is lost";
#endif
  TwoWriters two(dump_, following_at_once());
  auto& [a_store, b_store, a, b] = two;
  a.fill();
  write_value(&a, "a1", "one");
  a.drain();
  b.fill();
  write_value(&a, "a1", "two");
  ASSERT_EQ(a.compact_now(), 0);
  write_value(&a, "b2", "three");
  ASSERT_EQ(a.compact_now(), 0);  // generation 1 is gone for good
  write_value(&a, "c3", "four");
  a.drain();
  b.catch_up();
  EXPECT_EQ(contents_of(&b_store.store), contents_of(&a_store.store));
  EXPECT_EQ(b.stats().refills, 1);
}

#if !defined(_WIN32)
// A child of fork() must not wait for its parent's writer thread, nor append the parent's
// queue as its own; its changes reach the file as its own, and the parent follows them.
TEST_F(JournalTest, ForkedChildAppendsAsItself) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in the child of a threaded process";
#endif
  OwnedStore live;
  Journal journal(&live.store, dump_.c_str());
  journal.fill();
  write_value(&journal, "p1", "parent");
  journal.drain();
  write_value(&journal, "p2", "parent");
  // The writer thread runs at the fork, past its own start-up (whose allocations under a
  // sanitizer's allocator lock a child could not finish).
  ASSERT_TRUE(written(&journal, 2));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int rc = write_value(&journal, "c1", "child");
    rc |= journal.destroy("p1");
    journal.drain();
    _exit(rc == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  journal.drain();
  journal.catch_up();
  const Contents want{{"c1", {1000, "child"}}, {"p2", {1000, "parent"}}};
  EXPECT_EQ(contents_of(&live.store), want);
  EXPECT_EQ(filled(), want);
}

// One end of a pipe per direction, for a parent and its child to step each other along.
struct Steps {
  int to_child[2] = {-1, -1};
  int to_parent[2] = {-1, -1};
  Steps() {
    EXPECT_EQ(pipe(to_child), 0);
    EXPECT_EQ(pipe(to_parent), 0);
  }
  ~Steps() {
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]})
      close(fd);
  }
  // Writes one byte to `fd`, or reads one (false at the end or after 20 s: the other died).
  static bool send(int fd) { return write(fd, "x", 1) == 1; }
  static bool receive(int fd) {
    pollfd wait{fd, POLLIN, 0};
    char byte;
    return poll(&wait, 1, 20000) == 1 && read(fd, &byte, 1) == 1;
  }
};

// Another process counts as sharing the files while it lives, and no longer: a forked child
// once it serves (before that, one that would only exec leaves its parent alone) until it
// exits, and a newcomer with a journal of its own until it is killed with SIGKILL (no shutdown,
// no destructor: the system drops its lock with it). Meanwhile the parent's changes wait for
// their append; before and after, they do not.
TEST_F(JournalTest, AnotherProcessCountsWhileItLives) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not follow a threaded process into a forked child";
#endif
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "a newcomer, killed" : "a forked child, exiting");
    const testing::TempDir dir;
    const std::string dump = (dir.path() / "sessions.dump").string();
    std::ofstream(dump + ".lock");  // as an earlier writer leaves it: no creator's pause
    OwnedStore live;
    Journal journal(&live.store, dump.c_str(), telling_waits());
    journal.fill();
    ASSERT_EQ(write_value(&journal, "before", "fork"), 0);
    journal.drain();  // no thread at the fork: the child may use the heap freely
    Steps steps;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      bool ok = Steps::receive(steps.to_child[0]);
      OwnedStore other;
      if (killed) {
        Journal newcomer(&other.store, dump.c_str());  // a new server on the same files
        newcomer.fill();
        Steps::send(steps.to_parent[1]);
        Steps::receive(steps.to_child[0]);  // killed while it waits
        _exit(1);
      }
      journal.catch_up();  // a read: no thread of its own is started
      ok = ok && Steps::send(steps.to_parent[1]) && Steps::receive(steps.to_child[0]);
      _exit(ok ? 0 : 1);
    }
    ASSERT_EQ(write_value(&journal, "a1", "idle child"), 0);
    EXPECT_EQ(journal.stats().records_written, 1) << "a child that never served looked alive";
    ASSERT_TRUE(Steps::send(steps.to_child[1]));
    ASSERT_TRUE(Steps::receive(steps.to_parent[0]));
    ASSERT_EQ(write_value(&journal, "a2", "shared"), 0);
    EXPECT_EQ(journal.stats().records_written, 3) << "answered before its record was in the file";
    if (killed)
      ASSERT_EQ(kill(child, SIGKILL), 0);
    else
      ASSERT_TRUE(Steps::send(steps.to_child[1]));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(killed ? WIFSIGNALED(status) : WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(write_value(&journal, "a3", "alone"), 0);
    EXPECT_EQ(journal.stats().records_written, 3) << "a process that had ended still looked alive";
    journal.drain();
  }
}
#endif

// Many request threads change sessions while others read (following) and compactions run:
// after a drain the files fill to exactly the live store.
TEST_F(JournalTest, ConcurrentChangesLeaveTheFilesEqualToTheStore) {
  OwnedStore live;
  JournalOptions options;
  options.compact_min_bytes = 16 << 10;
  Journal journal(&live.store, dump_.c_str(), options);
  journal.fill();
  constexpr int kThreads = 8;
  constexpr int kOps = 1500;
  TestThreads threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.start([&journal, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i = 0; i < kOps; ++i) {
        const std::string key = "k" + std::to_string(random() % 64);
        const std::string value(random() % 300, static_cast<char>('a' + t));
        switch (random() % 8) {
          case 0:
            journal.destroy(key.c_str());
            break;
          case 1:
          case 2:
            journal.touch(key.c_str(), value.data(), static_cast<int32_t>(value.size()), 1000 + i);
            break;
          case 3:
            journal.catch_up();
            break;
          default:
            write_value(&journal, key, value, 1000 + i);
        }
      }
    });
  }
  threads.join();
  journal.drain();
  EXPECT_EQ(filled(), contents_of(&live.store));
  EXPECT_GE(journal.stats().compactions, 1);
}

// Request threads of one process look for others, join (the first change makes the lock file)
// and wait for their appends while another process comes and goes: nothing races, and the
// files fill to the store.
TEST_F(JournalTest, ThreadsLookAndJoinWhileAnotherComesAndGoes) {
  OwnedStore live;
  JournalOptions options;
  options.writer = 101;
  options.follow_interval_us = 100;
  Journal journal(&live.store, dump_.c_str(), options);
  journal.fill();  // no lock file yet: not present
  {
    TestThreads threads;
    for (int t = 0; t < 4; ++t) {
      threads.start([&journal, &threads, t] {
        const std::string key = "thread" + std::to_string(t);
        for (int i = 0; !threads.stopping(); ++i) {
          journal.catch_up();
          if (i % 16 == 15)
            journal.destroy(key.c_str());
          else
            write_value(&journal, key, std::to_string(i), 1000 + i);
        }
      });
    }
    for (int round = 0; round < 5; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      OwnedStore other;
      Journal newcomer(&other.store, dump_.c_str(), TwoWriters::as_writer(options, 202));
      newcomer.fill();
      ASSERT_EQ(write_value(&newcomer, "newcomer" + std::to_string(round), "x"), 0);
      newcomer.catch_up();
    }
  }
  journal.drain();
  journal.catch_up();
  EXPECT_EQ(filled(), contents_of(&live.store));
  EXPECT_EQ(contents_of(&live.store).count("newcomer4"), 1u);
}

#if !defined(_WIN32)
// Leaves a journal holding a1 that others may write: one that no process reads or appends to.
void plant_refused_journal(const std::string& dump, const std::string& file) {
  seed_journal(dump, {{"a1", "planted?"}});
  std::filesystem::permissions(file, std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
}

// A journal others may write could carry sessions they planted: it is refused, and said so.
TEST_F(JournalTest, AJournalOthersMayWriteIsRefused) {
  plant_refused_journal(dump_, journal_file());
  OwnedStore live;
  Journal journal(&live.store, dump_.c_str());
  ::testing::internal::CaptureStderr();
  journal.fill();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(contents_of(&live.store), Contents{});
  EXPECT_NE(err.find("tallowcask: refusing the journal: " + journal_file() +
                     " may be written by its group or other users (mode 0602): check who "
                     "wrote it, then remove it or make it its owner's only (chmod go-w)"),
            std::string::npos)
      << err;
  // Nor is it replaced: a change waits in memory, and says so.
  const std::string before = read_file(journal_file());
  ::testing::internal::CaptureStderr();
  write_value(&journal, "b2", "kept in memory");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string later = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(later.find("tallowcask: cannot keep the journal: " + journal_file() +
                       " may be written by its group or other users"),
            std::string::npos)
      << later;
  EXPECT_EQ(read_file(journal_file()), before);
}
#endif

#if !defined(_WIN32)
// A journal that cannot be written keeps changes in memory only up to its bound: past it a
// write is refused (said once), a destroy still removes the session, and once the journal can
// be written again every change that was taken reaches it.
TEST_F(JournalTest, AFailingJournalBoundsWhatWaitsInMemory) {
  plant_refused_journal(dump_, journal_file());  // every append is refused until it is removed
  OwnedStore live;
  JournalOptions options;
  options.max_queue_bytes = 4096;
  options.durable_wait_ms = 100;
  Journal journal(&live.store, dump_.c_str(), options);
  ::testing::internal::CaptureStderr();
  journal.fill();
  ::testing::internal::GetCapturedStderr();

  ::testing::internal::CaptureStderr();
  const std::string value(100, 'v');
  int taken = 0;
  for (; taken < 200; ++taken) {
    // Each change waits for the writer to take it, as changes spread over time would.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    if (write_value(&journal, "k" + std::to_string(taken), value) != 0)
      break;
  }
  const std::string refused_key = "k" + std::to_string(taken);
  EXPECT_LT(taken, 200) << "the bound never refused a write";
  EXPECT_GE(taken * static_cast<int>(value.size()), 3000) << "refused well before the bound";
  EXPECT_FALSE(live.store.contains(refused_key.c_str())) << "a refused write changed the store";
  EXPECT_NE(write_value(&journal, "k-more", value), 0);
  EXPECT_NE(journal.destroy("k0"), 0) << "a destroy not on the disk reported as durable";
  EXPECT_FALSE(live.store.contains("k0")) << "a destroy must remove the session all the same";
  std::string err = ::testing::internal::GetCapturedStderr();
  const std::string refusal = "session writes are refused until it can";
  ASSERT_NE(err.find(refusal), std::string::npos) << err;
  EXPECT_EQ(err.find(refusal), err.rfind(refusal)) << "said more than once: " << err;
  EXPECT_NE(err.find("tallowcask: "), std::string::npos) << err;

  // The operator removes the refused journal: the writer's next retry starts a new one, and
  // writes are taken again.
  ::testing::internal::CaptureStderr();
  std::filesystem::remove(journal_file());
  bool again = false;
  for (int i = 0; i < 500 && !again; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    again = write_value(&journal, "after", "taken again") == 0;
  }
  journal.drain();
  err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again) << err;
  EXPECT_NE(err.find("is written again; session writes are taken again"), std::string::npos) << err;
  EXPECT_EQ(filled(), contents_of(&live.store));
  EXPECT_EQ(contents_of(&live.store).count("k1"), 1u);
}
#endif

// Sessions that the memory cap evicts are journaled as destroys, so that a restart does not
// load them only to evict them again; a session written again after its eviction stays.
TEST_F(JournalTest, EvictionsAreJournaled) {
  OwnedStore live;
  const std::string value(1000, 'e');
  SessionRecord* probe = new_record("k000", 4, value.data(), 1000, 0);
  const int64_t one = session_bytes(probe);
  release_record(probe);
  live.store.set_max_bytes(live.store.read_figures().bytes + 12 * one);
  Journal journal(&live.store, dump_.c_str());
  journal.fill();
  for (int i = 0; i < 60; ++i)
    ASSERT_EQ(write_value(&journal, "k" + std::to_string(100 + i), value, 1000 + i), 0);
  ASSERT_EQ(write_value(&journal, "k100", value, 2000), 0);  // evicted long ago, written again
  journal.drain();
  const auto keys = [](const Contents& contents) {
    std::string out;
    for (const auto& [key, session] : contents)
      out += key + "@" + std::to_string(session.first) + " ";
    return out;
  };
  const Contents live_contents = contents_of(&live.store);
  EXPECT_LT(live_contents.size(), 20u) << "the cap evicted nothing";
  EXPECT_EQ(live_contents.count("k100"), 1u);
  EXPECT_EQ(keys(filled()), keys(live_contents));
}

// A writer with nothing to do sleeps until a change wakes it, whatever the policy and whether
// or not the journal was synced: a handful of rounds, not one every few microseconds.
TEST_F(JournalTest, AnIdleWriterSleeps) {
  for (const FsyncPolicy policy :
       {FsyncPolicy::kNever, FsyncPolicy::kEverySecond, FsyncPolicy::kAlways}) {
    {
      OwnedStore live;
      JournalOptions options;
      options.fsync = policy;
      Journal journal(&live.store, dump_.c_str(), options);
      journal.fill();
      ASSERT_EQ(write_value(&journal, "a1", "one"), 0);
      ASSERT_TRUE(written(&journal, 1));
      // Past the second in which an unsynced journal is due for its sync.
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      const int64_t before = journal.stats().writer_rounds;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // Busy for a few gather intervals, then at most a round a second (and one sync).
      EXPECT_LE(journal.stats().writer_rounds - before, 3) << static_cast<int>(policy);
      ASSERT_EQ(write_value(&journal, "a2", "two"), 0);  // and a change still wakes it
      ASSERT_TRUE(written(&journal, 2));
      journal.drain();
    }  // the files closed: Windows removes no file a process holds open
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
}

TEST(FsyncPolicy, SettingValues) {
  FsyncPolicy policy = FsyncPolicy::kAlways;
  EXPECT_TRUE(parse_fsync_policy("everysec", &policy));
  EXPECT_EQ(policy, FsyncPolicy::kEverySecond);
  EXPECT_TRUE(parse_fsync_policy("always", &policy));
  EXPECT_EQ(policy, FsyncPolicy::kAlways);
  // "no" as written, and what PHP's ini parser hands over for no/off/false ("") and 0 ("0").
  for (const char* never : {"no", "", "0"}) {
    policy = FsyncPolicy::kAlways;
    EXPECT_TRUE(parse_fsync_policy(never, &policy)) << never;
    EXPECT_EQ(policy, FsyncPolicy::kNever) << never;
  }
  for (const char* bad : {"Always", "1", "sometimes", "off", "yes"})
    EXPECT_FALSE(parse_fsync_policy(bad, &policy)) << bad;
  EXPECT_FALSE(parse_fsync_policy(nullptr, &policy));
}

TEST_F(JournalTest, AlwaysPolicyReturnsAfterTheSync) {
  OwnedStore live;
  JournalOptions options;
  options.fsync = FsyncPolicy::kAlways;
  Journal journal(&live.store, dump_.c_str(), options);
  journal.fill();
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(write_value(&journal, "a" + std::to_string(i), "v"), 0);
  EXPECT_EQ(journal.stats().records_written, 5);
  EXPECT_GE(journal.stats().syncs, 1);
  EXPECT_EQ(filled().size(), 5u);
}

}  // namespace
}  // namespace tallowcask
