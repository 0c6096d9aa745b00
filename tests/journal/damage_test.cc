// Damage told from a torn tail by what follows it, not by a size field alone: a small fixture
// builds a journal of known records, flips bits in one of them (a size field's high bit, a crc,
// a body byte) or cuts the last short, and checks what replay applies, what the reader counts
// as damage, and what the module keeps aside and says.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "journal/journal_reader.h"
#include "tests/journal/journal_fixture.h"

namespace tallowcask::testing {
namespace {

namespace fmt = journal_format;

class DamageTest : public JournalTest {
 protected:
  // A journal of `count` writes, "k0" = "v0" and so on, each at its offset in starts_.
  std::string build(int count) {
    unsigned char header[fmt::kHeaderSize];
    encode_header(1, header);
    std::string bytes(reinterpret_cast<const char*>(header), sizeof header);
    starts_.clear();
    for (int i = 0; i < count; ++i) {
      const std::string key = "k" + std::to_string(i);
      const std::string value = "v" + std::to_string(i) + std::string(20, 'x');
      JournalRecord record;
      record.type = RecordType::kWrite;
      record.writer = 7;
      record.value = 1000 + i;
      record.key = key.data();
      record.key_length = static_cast<uint32_t>(key.size());
      record.data = value.data();
      record.data_length = static_cast<int32_t>(value.size());
      std::vector<unsigned char> out(encoded_size(record));
      encode_record(record, out.data());
      starts_.push_back(bytes.size());
      bytes.append(reinterpret_cast<const char*>(out.data()), out.size());
    }
    return bytes;
  }

  // The keys a fresh fill serves, in order, as "k0 k1 ...", and the replay's damage counts.
  std::string served(ReplayCounts* counts) {
    OwnedStore fresh;
    FillStats stats;
    ::testing::internal::CaptureStderr();
    fill_store(&fresh.store, dump_.c_str(), &stats);
    ::testing::internal::GetCapturedStderr();
    *counts = stats.counts;
    std::string keys;
    for (int i = 0; i < 100; ++i) {
      const std::string key = "k" + std::to_string(i);
      if (fresh.store.contains(key.c_str()))
        keys += (keys.empty() ? "" : " ") + key;
    }
    return keys;
  }

  // The copies a module's fill kept: their contents.
  std::vector<std::string> kept_copies() const {
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      if (entry.path().filename().string().rfind("sessions.dump.journal.damaged-", 0) == 0)
        kept.push_back(read_file(entry.path().string()));
    }
    return kept;
  }

  std::vector<size_t> starts_;
};

struct Flip {
  const char* label;
  int record;         // which of the 30 records (-1: none)
  size_t byte;        // the byte of that record to change: 0-3 crc, 4-7 size, 8 on the body
  unsigned char bit;  // the bits to flip
  bool cut;           // the file is cut 5 bytes into the last record instead
  std::string served;
  int64_t runs;  // damage runs the replay passes over
};

std::string keys_but(int from, int to, int skip_from = -1, int skip_to = -1) {
  std::string keys;
  for (int i = from; i <= to; ++i) {
    if (i >= skip_from && i <= skip_to)
      continue;
    keys += (keys.empty() ? "" : " ") + ("k" + std::to_string(i));
  }
  return keys;
}

TEST_F(DamageTest, ReplayResumesAfterDamageAndDropsOnlyATornTail) {
  const std::string all = keys_but(0, 29);
  const std::string but_k14 = keys_but(0, 29, 14, 14);
  const std::string but_k29 = keys_but(0, 28);
  const Flip flips[] = {
      {"intact", -1, 0, 0, false, all, 0},
      // The high bit of a size in the middle: it claims more than the file holds, but 15 good
      // records follow: damage, and only that record is lost.
      {"size high bit in the middle", 14, 7, 0x80, false, but_k14, 1},
      {"size low bit in the middle", 14, 4, 0x01, false, but_k14, 1},
      {"crc in the middle", 14, 1, 0x10, false, but_k14, 1},
      {"body byte in the middle", 14, 20, 0x04, false, but_k14, 1},
      {"first record's size", 0, 6, 0x40, false, keys_but(1, 29), 1},
      // Nothing valid after it: a torn tail, dropped.
      {"size high bit of the last", 29, 7, 0x80, false, but_k29, 0},
      {"last record cut short", -1, 0, 0, true, but_k29, 0},
  };
  for (const Flip& flip : flips) {
    SCOPED_TRACE(flip.label);
    std::string bytes = build(30);
    if (flip.record >= 0)
      bytes[starts_[static_cast<size_t>(flip.record)] + flip.byte] ^= static_cast<char>(flip.bit);
    if (flip.cut)
      bytes.resize(starts_.back() + 5);
    write_file(journal(), bytes);
    ReplayCounts counts;
    EXPECT_EQ(served(&counts), flip.served);
    EXPECT_EQ(counts.damaged_runs, flip.runs);
    if (flip.runs > 0) {
      EXPECT_EQ(counts.first_damage,
                static_cast<int64_t>(starts_[static_cast<size_t>(flip.record)]));
      // The damaged record's bytes, no more: reading resumed at the next record.
      const size_t next = static_cast<size_t>(flip.record) + 1;
      EXPECT_EQ(counts.damaged_bytes, static_cast<int64_t>(starts_[next] - starts_[next - 1]));
    }
    std::filesystem::remove(journal());
  }
}

#if !defined(_WIN32)  // the module's store is shared between processes on POSIX only
// What the module does with damage: a copy of the file as it was is kept and said, nothing that
// can be read is lost (before or after the damage), and the next write does not cut anything.
TEST_F(DamageTest, TheModuleKeepsACopyAndLosesNothingReadable) {
  for (const size_t byte : {size_t{7}, size_t{1}}) {  // the size's high bit, then the crc
    SCOPED_TRACE(byte == 7 ? "size" : "crc");
    std::string bytes = build(30);
    bytes[starts_[14] + byte] ^= static_cast<char>(byte == 7 ? 0x80 : 0x10);
    write_file(journal(), bytes);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(module_write(dump_, "k99", "after"), Outcome::kDone);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("tallowcask: " + journal() + " is damaged at byte " +
                       std::to_string(starts_[14]) + " ("),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("The file as it was is kept as " + journal() + ".damaged-"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("removed"), std::string::npos) << "cut as a torn tail: " << err;
    EXPECT_EQ(kept_copies(), std::vector<std::string>{bytes});
    ReplayCounts counts;
    EXPECT_EQ(served(&counts), keys_but(0, 29, 14, 14) + " k99");
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
      std::filesystem::remove_all(entry.path());
  }
}

// Bytes after the last record that checks which a whole record's size spans, with nothing that
// checks after them (the last two records' crcs flipped), are damage at the end: the file is
// kept aside whole at the first change, under a name of its own each time, so that an earlier
// copy never stops the next one, and the change is written all the same.
TEST_F(DamageTest, ADamagedLastRecordIsKeptAsideEachTime) {
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string bytes = build(5);
    bytes[starts_[3] + 1] ^= 0x10;
    bytes[starts_[4] + 1] ^= 0x10;
    write_file(journal(), bytes);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(module_write(dump_, "k99", "after"), Outcome::kDone);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("kept as " + journal() + ".damaged-"), std::string::npos) << err;
    EXPECT_EQ(kept_copies().size(), static_cast<size_t>(round)) << listing();
    ReplayCounts counts;
    EXPECT_EQ(served(&counts), "k0 k1 k2 k99");
    std::filesystem::remove(journal());
    std::filesystem::remove(dump_);
  }
}

#endif

// A reader following a file that grows (another process appending) never takes a record not
// yet whole for damage, even when whole records were there before it.
TEST_F(DamageTest, ARecordBeingAppendedIsTornNotDamage) {
  const std::string bytes = build(5);
  write_file(journal(), bytes.substr(0, starts_[4] + 12));  // the last record half written
  port::LogFile file;
  uint64_t generation = 0;
  ASSERT_EQ(open_journal(journal().c_str(), &file, &generation), 0);
  {
    JournalReader reader(file, fmt::kHeaderSize);
    JournalRecord record;
    int records = 0;
    ReadStep step;
    while ((step = reader.next(&record)) == ReadStep::kRecord)
      ++records;
    EXPECT_EQ(step, ReadStep::kTorn);
    EXPECT_EQ(records, 4);
    EXPECT_EQ(reader.offset(), static_cast<int64_t>(starts_[4]));
    EXPECT_EQ(reader.damaged_runs(), 0);
    // The rest arrives: the same reader reads it from where it stood.
    write_file(journal(), bytes);
    EXPECT_EQ(reader.next(&record), ReadStep::kRecord);
    EXPECT_EQ(std::string(record.key, record.key_length), "k4");
    EXPECT_EQ(reader.next(&record), ReadStep::kEnd);
  }
  port::close_log(&file);
}

}  // namespace
}  // namespace tallowcask::testing
