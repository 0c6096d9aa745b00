// Reading and replaying journal files built byte by byte: torn and damaged tails, the chain of
// generations a compaction leaves at each point where a crash can stop it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dump/session_dump.h"
#include "journal/journal_reader.h"
#include "journal/journal_record.h"
#include "journal_fixture.h"

namespace tallowcask {
namespace {

namespace fmt = journal_format;
using testing::Contents;
using testing::JournalTest;
using testing::OwnedStore;

std::string header(uint64_t generation) {
  unsigned char bytes[fmt::kHeaderSize];
  encode_header(generation, bytes);
  return std::string(reinterpret_cast<char*>(bytes), sizeof bytes);
}

std::string record(RecordType type, const std::string& key, const std::string& data, int64_t value,
                   uint32_t writer = 7) {
  JournalRecord r;
  r.type = type;
  r.writer = writer;
  r.value = value;
  r.key = key.data();
  r.key_length = static_cast<uint32_t>(key.size());
  r.data = data.data();
  r.data_length = static_cast<int32_t>(data.size());
  std::string out(encoded_size(r), '\0');
  encode_record(r, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string w(const std::string& key, const std::string& data, int64_t stamp = 1000) {
  return record(RecordType::kWrite, key, data, stamp);
}
std::string d(const std::string& key) {
  return record(RecordType::kDestroy, key, "", 0);
}
std::string t(const std::string& key, int64_t stamp) {
  return record(RecordType::kTouch, key, "", stamp);
}
std::string e(int64_t oldest_kept) {
  return record(RecordType::kExpiry, "", "", oldest_kept);
}
std::string seal(uint64_t generation) {
  return record(RecordType::kSeal, "", "", static_cast<int64_t>(generation));
}

// The dump of a store holding `contents`.
void write_dump(const std::string& path, const Contents& contents) {
  OwnedStore store;
  for (const auto& [key, value] : contents)
    store.store.put(key.c_str(), value.second.data(), static_cast<int32_t>(value.second.size()),
                    value.first);
  ASSERT_EQ(save_dump(&store.store, path.c_str()), 0);
}

TEST_F(JournalTest, DumpThenJournalRecordsInOrder) {
  write_dump(dump_, {{"a1", {900, "old"}}, {"b2", {900, "gone"}}, {"c3", {800, "idle"}}});
  write_file(journal(), header(1) + w("a1", "new", 1001) + d("b2") + w("d4", "", 1002) +
                            t("c3", 1003) + w("e5", "x", 1004) + w("e5", "y", 1005));
  FillStats stats;
  const Contents got = filled(&stats);
  EXPECT_EQ(
      got,
      (Contents{
          {"a1", {1001, "new"}}, {"c3", {1003, "idle"}}, {"d4", {1002, ""}}, {"e5", {1005, "y"}}}));
  EXPECT_EQ(stats.counts.records, 6);
  EXPECT_EQ(stats.journal, FollowResult::kUpToDate);
  EXPECT_EQ(last_stderr_, "");
}

TEST_F(JournalTest, ExpiryRemovesWhatTheSweepRemovedAndNothingWrittenAfter) {
  write_dump(dump_, {{"a1", {100, "stale"}}, {"b2", {500, "fresh"}}});
  write_file(journal(),
             header(1) + w("c3", "early", 150) + e(400) + w("d4", "late", 450) + t("b2", 600));
  EXPECT_EQ(filled(), (Contents{{"b2", {600, "fresh"}}, {"d4", {450, "late"}}}));
}

// A crash can cut the last write anywhere: every cut keeps exactly the records before it, and
// no flipped byte in the last record is ever taken for a record.
TEST_F(JournalTest, TornOrDamagedLastRecordIsDroppedNeverMisread) {
  const std::string good = header(1) + w("a1", "one") + w("b2", "two");
  const std::string last = w("c3", "three-and-more", 1234);
  const Contents before{{"a1", {1000, "one"}}, {"b2", {1000, "two"}}};
  for (size_t cut = 0; cut < last.size(); ++cut) {
    write_file(journal(), good + last.substr(0, cut));
    FillStats stats;
    EXPECT_EQ(filled(&stats), before) << "cut at " << cut;
    EXPECT_EQ(stats.journal, cut == 0 ? FollowResult::kUpToDate : FollowResult::kTorn);
    EXPECT_EQ(stats.counts.torn_bytes, static_cast<int64_t>(cut));
  }
  for (size_t i = 0; i < last.size(); ++i) {
    std::string flipped = last;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x10);
    write_file(journal(), good + flipped);
    EXPECT_EQ(filled(), before) << "byte " << i;
  }
}

// Only a compaction seals a journal, and always to the generation after it. A seal that names
// its own generation (once followed round the same file for ever), an earlier one, a later one
// or none ends the journal before it, as damage does, whatever file stands beside it.
TEST_F(JournalTest, ASealNotNamingTheNextGenerationEndsTheJournal) {
  for (const bool with_next : {false, true}) {
    for (const uint64_t sealed_to : {3u, 2u, 5u, 0u}) {
      write_file(journal(), header(3) + w("a1", "one") + seal(sealed_to) + w("b2", "two"));
      if (with_next)
        write_file(next_journal(), header(sealed_to) + w("c3", "three"));
      FillStats stats;
      EXPECT_EQ(filled(&stats), (Contents{{"a1", {1000, "one"}}}))
          << "sealed to " << sealed_to << (with_next ? " beside a file of it" : "");
      EXPECT_EQ(stats.journal, FollowResult::kTorn) << "sealed to " << sealed_to;
    }
  }
}

TEST_F(JournalTest, ReaderGivesEachRecordsOffset) {
  const std::string first = w("a1", "one");
  const std::string second = d("a1");
  write_file(journal(), header(3) + first + second);
  port::LogFile file;
  uint64_t generation = 0;
  ASSERT_EQ(open_journal(journal().c_str(), &file, &generation), 0);
  EXPECT_EQ(generation, 3u);
  JournalReader reader(file, fmt::kHeaderSize);
  JournalRecord r;
  ASSERT_EQ(reader.next(&r), ReadStep::kRecord);
  EXPECT_EQ(reader.record_offset(), fmt::kHeaderSize);
  ASSERT_EQ(reader.next(&r), ReadStep::kRecord);
  EXPECT_EQ(r.type, RecordType::kDestroy);
  EXPECT_EQ(reader.record_offset(), static_cast<int64_t>(fmt::kHeaderSize + first.size()));
  EXPECT_EQ(reader.next(&r), ReadStep::kEnd);
  EXPECT_EQ(reader.offset(), static_cast<int64_t>(fmt::kHeaderSize + first.size() + second.size()));
  port::close_log(&file);
}

TEST_F(JournalTest, FilesThatAreNotJournals) {
  // None at all; a header being written; something else entirely.
  port::LogFile file;
  uint64_t generation;
  EXPECT_EQ(open_journal(journal().c_str(), &file, &generation), 1);
  write_file(journal(), header(1).substr(0, 10));
  EXPECT_EQ(open_journal(journal().c_str(), &file, &generation), 2);
  write_file(journal(), "In-memory session dump\n and more bytes than a header holds");
  EXPECT_EQ(open_journal(journal().c_str(), &file, &generation), -1);
  FillStats stats;
  filled(&stats);
  EXPECT_EQ(stats.journal, FollowResult::kFailed);
}

// A compaction seals generation 1, goes on in PATH.journal.next (generation 2), writes the new
// dump, and renames the next journal over the old one. At each point a crash leaves files that
// fill to the same sessions.
TEST_F(JournalTest, EveryCrashPointOfACompactionFillsTheSame) {
  const Contents start{{"a1", {900, "v0"}}, {"b2", {900, "v0"}}};
  const std::string gen1 = header(1) + w("a1", "v1", 1001) + d("b2") + w("c3", "v1", 1002);
  const std::string after_seal = w("a1", "v2", 1003) + w("b2", "back", 1004) + d("c3");
  const Contents want{{"a1", {1003, "v2"}}, {"b2", {1004, "back"}}};
  // The new dump's snapshot may hold any mix of the changes made while it was written.
  const Contents snapshot{{"a1", {1003, "v2"}}, {"c3", {1002, "v1"}}};

  struct Point {
    const char* name;
    bool new_dump;
    bool sealed;
    bool next_exists;
    bool renamed;
  };
  const Point points[] = {
      {"before the seal", false, false, false, false},
      {"sealed, next not yet created", false, true, false, false},
      {"next created, old dump", false, true, true, false},
      {"new dump, next not renamed", true, true, true, false},
      {"renamed", true, true, true, true},
  };
  for (const Point& p : points) {
    std::filesystem::remove(journal());
    std::filesystem::remove(next_journal());
    write_dump(dump_, p.new_dump ? snapshot : start);
    if (!p.sealed) {
      write_file(journal(), gen1 + after_seal);
    } else if (!p.next_exists) {
      write_file(journal(), gen1 + seal(2));
    } else if (!p.renamed) {
      write_file(journal(), gen1 + seal(2));
      write_file(next_journal(), header(2) + after_seal);
    } else {
      write_file(journal(), header(2) + after_seal);
    }
    const Contents expected = p.sealed && !p.next_exists
                                  ? Contents{{"a1", {1001, "v1"}}, {"c3", {1002, "v1"}}}
                                  // nothing after the seal yet
                                  : want;
    EXPECT_EQ(filled(), expected) << p.name;
  }
}

}  // namespace
}  // namespace tallowcask
