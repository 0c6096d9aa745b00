// The journal as the processes of one shared store append to it: every change in the file when
// its call returns, compactions that lose nothing appended beside them, and processes that
// append to one file at once or die in the middle of a compaction.
#include "journal/journal_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "journal/journal_compaction.h"
#include "journal/journal_reader.h"
#include "journal/journal_record.h"
#include "tests/journal/journal_fixture.h"
#include "tests/support/test_threads.h"

namespace tallowcask::testing {
namespace {

int snapshot_of(void* store, int32_t shard, ShardSnapshot* out) {
  return static_cast<SessionStore*>(store)->snapshot_shard(shard, out);
}

// JournalShared in memory that forked children share with the test, as the shared store's
// mapping holds it.
JournalShared* shared_memory() {
  void* at = mmap(nullptr, sizeof(JournalShared), PROT_READ | PROT_WRITE,
                  MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return at == MAP_FAILED ? nullptr : new (at) JournalShared{};
}

// Polls `done` every millisecond until it holds or `seconds` pass.
template <typename Fn>
bool eventually(Fn done, int seconds = 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The store stands for the shared store: each change is made in it before it is appended, as
// the service does, and compactions write the dump from it.
class JournalWriterTest : public JournalTest {
 protected:
  void SetUp() override {
    shared_ = shared_memory();
    ASSERT_NE(shared_, nullptr);
    unsigned char header[journal_format::kHeaderSize];
    encode_header(1, header);
    port::LogFile file;
    ASSERT_EQ(port::create_log(journal().c_str(), header, sizeof header, &file), 0);
    port::close_log(&file);
    shared_->generation = 1;
  }
  void TearDown() override {
    writers_.clear();  // their threads look at the shared state until they stop
    munmap(shared_, sizeof(JournalShared));
  }

  JournalWriter* make_writer(JournalOptions options = {}) {
    writers_.push_back(std::make_unique<JournalWriter>(dump_.c_str(), shared_,
                                                       DumpSource{&snapshot_of, &store_}, options));
    return writers_.back().get();
  }

  int put(JournalWriter* writer, const std::string& key, const std::string& value,
          int64_t stamp = 1000) {
    store_.put(key.c_str(), value.data(), static_cast<int32_t>(value.size()), stamp);
    return writer->write(key.data(), static_cast<uint32_t>(key.size()), value.data(),
                         static_cast<int32_t>(value.size()), stamp);
  }
  int erase(JournalWriter* writer, const std::string& key) {
    store_.erase(key.c_str());
    return writer->destroy(key.data(), static_cast<uint32_t>(key.size()));
  }

  uint64_t generation_in(const std::string& file) {
    port::LogFile log;
    uint64_t generation = 0;
    if (open_journal(file.c_str(), &log, &generation) != 0)
      return 0;
    port::close_log(&log);
    return generation;
  }

  JournalShared* shared_ = nullptr;
  SessionStore store_;
  std::vector<std::unique_ptr<JournalWriter>> writers_;
};

TEST_F(JournalWriterTest, EveryChangeIsInTheFileWhenItsCallReturns) {
  JournalWriter* writer = make_writer();
  ASSERT_EQ(put(writer, "a1", "one", 1000), 0);
  ASSERT_EQ(put(writer, "b2", "two", 1001), 0);
  ASSERT_EQ(writer->restamp("b2", 2, 2000), 0);
  ASSERT_EQ(put(writer, "c3", "gone", 1002), 0);
  ASSERT_EQ(erase(writer, "c3"), 0);
  ASSERT_EQ(put(writer, "d4", "old", 10), 0);
  ASSERT_EQ(writer->expired(500), 0);
  // No stop, no sync thread waited for: a fresh fill reads all of it.
  const Contents want = {{"a1", {1000, "one"}}, {"b2", {2000, "two"}}};
  EXPECT_EQ(filled(), want);
}

TEST_F(JournalWriterTest, ADestroyIsSyncedUnlessThePolicyIsNever) {
  const struct {
    FsyncPolicy policy;
    int64_t syncs_per_destroy;
  } cases[] = {{FsyncPolicy::kEverySecond, 1}, {FsyncPolicy::kAlways, 1}, {FsyncPolicy::kNever, 0}};
  for (const auto& c : cases) {
    JournalOptions options;
    options.fsync = c.policy;
    options.sync_interval_us = int64_t{3600} * 1000000;  // the thread never syncs in the test
    JournalWriter* writer = make_writer(options);
    const int64_t before = writer->stats().syncs;
    ASSERT_EQ(erase(writer, "k1"), 0);
    EXPECT_EQ(writer->stats().syncs - before, c.syncs_per_destroy) << static_cast<int>(c.policy);
  }
}

TEST_F(JournalWriterTest, CompactionFoldsTheJournalIntoANewDump) {
  JournalWriter* writer = make_writer();
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(put(writer, "k" + std::to_string(i % 10), "v" + std::to_string(i)), 0);
  ASSERT_EQ(writer->compact_now(), 0);
  EXPECT_EQ(shared_->generation.load(), 2u);
  EXPECT_EQ(generation_in(journal()), 2u);
  EXPECT_FALSE(exists(next_journal()));
  EXPECT_TRUE(exists(dump_));
  ASSERT_EQ(put(writer, "k1", "after"), 0);
  EXPECT_EQ(filled(), contents_of(&store_));
  EXPECT_EQ(shared_->last_compaction_ok.load(), 1);
}

TEST_F(JournalWriterTest, AJournalThatOutgrowsItsDumpIsCompactedByItself) {
  JournalOptions options;
  options.compact_min_bytes = 4096;
  JournalWriter* writer = make_writer(options);
  const std::string value(300, 'x');
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(put(writer, "k" + std::to_string(i), value), 0);
  ASSERT_TRUE(eventually([&] { return writer->stats().compactions > 0; }));
  writer->stop();
  EXPECT_GE(shared_->generation.load(), 2u);
  EXPECT_EQ(filled(), contents_of(&store_));
}

// Threads append while compactions come and go: whatever the interleaving, the files hold what
// the store holds.
TEST_F(JournalWriterTest, AppendsBesideCompactionsLoseNothing) {
  JournalWriter* writer = make_writer();
  std::atomic<int> finished{0};
  {
    TestThreads threads;
    for (int t = 0; t < 4; ++t) {
      threads.start([&, t] {
        // Counted however the thread ends: a failed append ends it early, and the compactions
        // must stop then too.
        struct Done {
          std::atomic<int>& count;
          ~Done() { count.fetch_add(1); }
        } done{finished};
        for (int i = 0; i < 3000; ++i) {
          const std::string key = "t" + std::to_string(t) + "k" + std::to_string(i % 97);
          if (i % 11 == 0)
            ASSERT_EQ(erase(writer, key), 0);
          else
            ASSERT_EQ(put(writer, key, std::to_string(i)), 0);
        }
      });
    }
    threads.start([&] {
      while (finished.load() < 4 && !threads.stopping())
        writer->compact_now();
    });
    threads.join();
  }
  EXPECT_GT(shared_->generation.load(), 1u);
  EXPECT_EQ(filled(), contents_of(&store_));
}

// Two processes append to one journal at once, one of them also taking turns with the other on
// one session, as two php-fpm workers do: every record is whole, the last change of the shared
// session is the last answered, and each process's own sessions are all there.
TEST_F(JournalWriterTest, TwoProcessesAppendToOneFile) {
  auto* turn =
      static_cast<std::atomic<int>*>(mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                                          MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(turn, MAP_FAILED);
  new (turn) std::atomic<int>(0);
  constexpr int kTurns = 200;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(60);
    JournalWriter writer(dump_.c_str(), shared_, DumpSource{&snapshot_of, &store_});
    for (int i = 0; i < kTurns; ++i) {
      while (turn->load() != 2 * i + 1) {
      }
      const std::string value = "child" + std::to_string(i);
      if (writer.write("shared", 6, value.data(), static_cast<int32_t>(value.size()), 1000) != 0)
        _exit(2);
      const std::string own = "c" + std::to_string(i);
      if (writer.write(own.data(), static_cast<uint32_t>(own.size()), "x", 1, 1000) != 0)
        _exit(3);
      turn->store(2 * i + 2);
    }
    _exit(0);
  }
  JournalWriter* writer = make_writer();
  for (int i = 0; i < kTurns; ++i) {
    ASSERT_TRUE(eventually([&] { return turn->load() == 2 * i; }));
    ASSERT_EQ(put(writer, "shared", "parent" + std::to_string(i)), 0);
    ASSERT_EQ(put(writer, "p" + std::to_string(i), "y"), 0);
    turn->store(2 * i + 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const Contents files = filled();
  EXPECT_EQ(files.at("shared").second, "child" + std::to_string(kTurns - 1));
  for (int i = 0; i < kTurns; ++i) {
    EXPECT_EQ(files.count("c" + std::to_string(i)), 1u);
    EXPECT_EQ(files.count("p" + std::to_string(i)), 1u);
  }
  munmap(turn, sizeof(std::atomic<int>));
}

// A process that appends and compacts, killed at random moments again and again (a php-fpm
// worker hitting request_terminate_timeout in the middle of a compaction), each next one
// filling its store from the files as the first process after a boot does: every change a
// killed one answered is in the files, and the next compaction finishes what it left.
TEST_F(JournalWriterTest, AProcessKilledAtAnyStepOfACompactionLosesNothing) {
  int acks[2];
  ASSERT_EQ(pipe(acks), 0);
  std::mt19937 random(20270104);
  std::map<std::string, int64_t> answered;  // key -> last value a child answered
  int64_t counter = 0;
  for (int round = 0; round < 60; ++round) {
    const int64_t first = counter;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(60);
      close(acks[0]);
      SessionStore own;
      FillStats stats;
      fill_store(&own, dump_.c_str(), &stats);
      JournalWriter writer(dump_.c_str(), shared_, DumpSource{&snapshot_of, &own});
      for (int64_t value = first;; ++value) {
        const std::string key = "k" + std::to_string(value % 40);
        const std::string bytes = std::to_string(value);
        own.put(key.c_str(), bytes.data(), static_cast<int32_t>(bytes.size()), 1000);
        if (writer.write(key.data(), static_cast<uint32_t>(key.size()), bytes.data(),
                         static_cast<int32_t>(bytes.size()), 1000) != 0)
          _exit(2);
        if (write(acks[1], &value, sizeof value) != sizeof value)
          _exit(3);
        if (value % 25 == 0 && writer.compact_now() != 0)
          _exit(4);
      }
    }
    // Killed after a random number of answered changes, wherever it is then.
    const int64_t wanted = 1 + static_cast<int64_t>(random() % 120);
    for (int64_t n = 0; n < wanted; ++n) {
      int64_t value = 0;
      ASSERT_EQ(read(acks[0], &value, sizeof value), static_cast<ssize_t>(sizeof value));
      answered["k" + std::to_string(value % 40)] = value;
      counter = value + 1;
    }
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    // What it wrote after its last answer read here is in flight: drained and counted.
    int64_t value = 0;
    fcntl(acks[0], F_SETFL, O_NONBLOCK);
    while (read(acks[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
      answered["k" + std::to_string(value % 40)] = value;
      counter = value + 1;
    }
    fcntl(acks[0], F_SETFL, 0);
    counter += 1;  // the change in flight at the kill, answered or not
  }
  close(acks[0]);
  close(acks[1]);
  const Contents files = filled();
  for (const auto& [key, value] : answered) {
    ASSERT_EQ(files.count(key), 1u) << key;
    const int64_t stored = std::stoll(files.at(key).second);
    // The last answered value, or the one in flight after it when the kill came.
    EXPECT_GE(stored, value) << key;
  }
}

TEST_F(JournalWriterTest, AnAppendWithNoJournalFileFailsAndSaysSo) {
  JournalWriter* writer = make_writer();
  ASSERT_EQ(std::remove(journal().c_str()), 0);
  shared_->generation = 7;  // a generation whose file is not there
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(put(writer, "k1", "v"), -1);
  EXPECT_EQ(put(writer, "k2", "v"), -1);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("sessions.dump.journal was removed or replaced while in use"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("tallowcask:", 1), std::string::npos) << "said once: " << said;
  // A compaction is asked for, and one the second append started may have taken the request
  // already: it starts the next generation before it takes it, so one of the two shows.
  const bool asked = shared_->wants_compaction.load() == 1;
  EXPECT_TRUE(asked || shared_->generation.load() != 7);
}

TEST(FsyncPolicy, SettingValues) {
  const struct {
    const char* text;
    bool ok;
    FsyncPolicy policy;
  } cases[] = {{"everysec", true, FsyncPolicy::kEverySecond},
               {"always", true, FsyncPolicy::kAlways},
               {"no", true, FsyncPolicy::kNever},
               {"sometimes", false, FsyncPolicy::kEverySecond}};
  for (const auto& c : cases) {
    FsyncPolicy policy = FsyncPolicy::kEverySecond;
    EXPECT_EQ(parse_fsync_policy(c.text, &policy), c.ok) << c.text;
    EXPECT_EQ(policy, c.policy) << c.text;
  }
}

}  // namespace
}  // namespace tallowcask::testing
