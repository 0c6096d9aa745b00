// The companion PATH.sum: written with every save, checked at load, and never needed.
#include <gtest/gtest.h>

#include <string>

#include "dump/dump_sum.h"
#include "dump_fixture.h"
#include "port/crc32c.h"

namespace tallowcask {
namespace {

using testing::DumpTest;
using testing::kHeader;
using testing::record_bytes;
using testing::ScratchStore;

std::string sum_text(uint64_t records, const std::string& dump) {
  char crc[9];
  std::snprintf(crc, sizeof(crc), "%08x", port::crc32c_extend(0, dump.data(), dump.size()));
  return "tallowcask-dump-sum 1\nrecords " + std::to_string(records) + "\nbytes " +
         std::to_string(dump.size()) + "\ncrc32c " + crc + "\n";
}

TEST(Crc32c, KnownValues) {
  EXPECT_EQ(port::crc32c_extend(0, "123456789", 9), 0xE3069283u);
  EXPECT_EQ(port::crc32c_extend(0, "", 0), 0u);
  // Split anywhere, the same value; long enough for the word loop and the three-lane runs.
  std::string text(20000, 'q');
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char>(i * 131 + (i >> 7));
  const uint32_t whole = port::crc32c_extend(0, text.data(), text.size());
  uint32_t bytewise = 0xFFFFFFFF;  // the definition, bit by bit, as the reference
  for (const char c : text) {
    bytewise ^= static_cast<unsigned char>(c);
    for (int bit = 0; bit < 8; ++bit)
      bytewise = (bytewise >> 1) ^ (0x82F63B78u & (0u - (bytewise & 1)));
  }
  EXPECT_EQ(whole, ~bytewise);
  for (size_t cut : {0, 1, 7, 8, 9, 500, 6143, 6144, 6145, 12289, 19999})
    EXPECT_EQ(port::crc32c_extend(port::crc32c_extend(0, text.data(), cut), text.data() + cut,
                                  text.size() - cut),
              whole);
}

TEST(DumpSumText, RoundTripsAndRefusesAnythingElse) {
  char text[kDumpSumMaxText];
  const DumpSum sum{3, 148, 0xDEADBEEF};
  const size_t length = format_dump_sum(sum, text);
  EXPECT_EQ(std::string(text, length),
            "tallowcask-dump-sum 1\nrecords 3\nbytes 148\ncrc32c deadbeef\n");
  DumpSum parsed;
  ASSERT_TRUE(parse_dump_sum(text, length, &parsed));
  EXPECT_EQ(parsed.records, 3u);
  EXPECT_EQ(parsed.bytes, 148u);
  EXPECT_EQ(parsed.crc32c, 0xDEADBEEFu);
  for (const std::string bad : {
           "", "tallowcask-dump-sum 2\nrecords 3\nbytes 148\ncrc32c deadbeef\n",
           "tallowcask-dump-sum 1\nrecords 3\nbytes 148\ncrc32c deadbeef",    // no last LF
           "tallowcask-dump-sum 1\nrecords 3\nbytes 148\ncrc32c deadbee\n",   // 7 digits
           "tallowcask-dump-sum 1\nrecords 3\nbytes 148\ncrc32c DEADBEEF\n",  // upper case
           "tallowcask-dump-sum 1\nrecords -3\nbytes 148\ncrc32c deadbeef\n",
           "tallowcask-dump-sum 1\nrecords 99999999999999999999\nbytes 1\ncrc32c deadbeef\n",
           "tallowcask-dump-sum 1\nbytes 148\nrecords 3\ncrc32c deadbeef\n",     // order
           "tallowcask-dump-sum 1\nrecords 3\nbytes 148\ncrc32c deadbeef\nx\n",  // trailing
       }) {
    EXPECT_FALSE(parse_dump_sum(bad.data(), bad.size(), &parsed)) << bad;
  }
}

TEST_F(DumpTest, SaveWritesTheCompanionOfTheDump) {
  set("a1", "one", 5);
  set("b2", "two", 6);
  ASSERT_EQ(save(path("dump")).rc, 0);
  EXPECT_EQ(read_file(path("dump.sum")), sum_text(2, read_file(path("dump"))));
  ScratchStore fresh;
  const auto out = load_into(&fresh.store, path("dump"));
  EXPECT_EQ(out.rc, 0);
  EXPECT_EQ(out.err, "");
}

// Damage the record checks cannot see: every case loads its records, reports both figures, and
// keeps the file (with its companion) aside.
TEST_F(DumpTest, DumpThatDoesNotMatchItsCompanionIsReportedAndKept) {
  const std::string second = record_bytes("b2", 6, "second");
  const std::string whole = kHeader + record_bytes("a1", 5, "first") + second;
  const std::string sum = sum_text(2, whole);
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t records;
  };
  std::string flipped = whole;
  flipped[flipped.size() - 2] ^= 0x20;
  for (const Case& c :
       {Case{"cut at a record boundary", whole.substr(0, whole.size() - second.size()), 1},
        Case{"a flipped data byte", flipped, 2}}) {
    SCOPED_TRACE(c.name);
    ScratchStore fresh;
    write_file(path("dump"), c.bytes);
    write_file(path("dump.sum"), sum);
    const auto out = load_into(&fresh.store, path("dump"));
    EXPECT_EQ(out.rc, -1);
    EXPECT_EQ(stored_count(&fresh.store), c.records);
    char crc[9];
    std::snprintf(crc, sizeof(crc), "%08x", port::crc32c_extend(0, c.bytes.data(), c.bytes.size()));
    EXPECT_NE(out.err.find("the file holds " + std::to_string(c.records) + " records in " +
                           std::to_string(c.bytes.size()) + " bytes with CRC-32C " + crc +
                           ", the save wrote 2 records in " + std::to_string(whole.size()) +
                           " bytes with CRC-32C "),
              std::string::npos)
        << out.err;
    EXPECT_NE(out.err.find("kept the file as " + path("dump.damaged-")), std::string::npos);
    // The kept file and its companion, nothing at the path any more.
    EXPECT_EQ(path_kind_of("dump"), "missing");
    EXPECT_EQ(count_names_starting("dump.damaged-"), 2u);
    remove_names_starting("dump.damaged-");
  }
}

// The companion's count sizes the tables before the records come, but never past what the
// file can hold: a companion claiming billions of records for a two-record file costs the
// tables no more than a few groups (and is then reported as not matching).
TEST_F(DumpTest, TheCompanionsCountSizesTheTablesOnlyAsFarAsTheFileCanHold) {
  const std::string whole = kHeader + record_bytes("a1", 5, "first") + record_bytes("b2", 6, "x");
  write_file(path("dump"), whole);
  for (const uint64_t claimed : {uint64_t{2}, uint64_t{4000000000}}) {
    SCOPED_TRACE(claimed);
    write_file(path("dump.sum"), sum_text(claimed, whole));
    ScratchStore fresh;
    const auto out = load_into(&fresh.store, path("dump"));
    EXPECT_EQ(out.rc, claimed == 2 ? 0 : -1);
    EXPECT_EQ(stored_count(&fresh.store), 2u);
    EXPECT_LT(fresh.store.table_bytes(), 64 * 1024);
    if (claimed != 2) {
      remove_names_starting("dump.damaged-");
      write_file(path("dump"), whole);
    }
  }
}

TEST_F(DumpTest, MissingCompanionIsAcceptedSilentlyAndAMalformedOneIsNamed) {
  const std::string whole = kHeader + record_bytes("a1", 5, "first");
  write_file(path("dump"), whole);
  auto out = load(path("dump"));
  EXPECT_EQ(out.rc, 0);
  EXPECT_EQ(out.err, "");

  ScratchStore fresh;
  write_file(path("dump.sum"), "not a companion\n");
  out = load_into(&fresh.store, path("dump"));
  EXPECT_EQ(out.rc, 0);
  EXPECT_EQ(out.err, "tallowcask: " + path("dump.sum") +
                         " is not a dump companion this server can read; ignored it (the next "
                         "save writes a new one)\n");
  EXPECT_EQ(stored_count(&fresh.store), 1u);
}

}  // namespace
}  // namespace tallowcask
