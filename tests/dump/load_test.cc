/*
 * Feeds hand-built dump bytes to the loader and checks the return code, the text on standard error
 * and the sessions left in the store. The bytes come from the fixture's helpers, not from a save,
 * so malformed files can be built field by field. A table of whole files runs at several inserter
 * counts, separate tests look closer at missing files and repeated keys, and a last one cuts a
 * sound file at each length. The rule they share is that a load stops at the first bad record and
 * keeps the ones before it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dump_fixture.h"

namespace tallowcask {
namespace {

using namespace std::string_literals;
using testing::DumpTest;
using testing::kHeader;
using testing::le_bytes;
using testing::record_bytes;

// Matched as a prefix, since the loader goes on to give its reason after this line.
const char kInvalid[] = "Invalid session file\n";

// A missing file counts as success, unlike an empty one, which the table below expects to be
// refused for want of a header.
TEST_F(DumpTest, MissingFileLoadsNothingSilently) {
  const auto out = load(path("absent"));
  EXPECT_EQ(out.rc, 0);
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(stored_count(&store_), 0u);
}

struct FileCase {
  const char* name;
  std::string bytes;
  bool valid;
  // The size of this list is also the expected session count, so name each key once and leave none
  // out.
  std::vector<std::string> kept;  // the keys stored afterwards
};

// A good record first: whatever comes after it, it stays loaded.
const std::string kGood = record_bytes("a1", 5, "kept");

std::vector<FileCase> file_cases() {
  // These 13 bytes stop just before the data length, so each case can append a short, negative or
  // oversized one. The case that cuts the length to two bytes needs its `s` suffix: a plain
  // literal would end at the NUL and add only one byte.
  const std::string key_then_stamp = le_bytes(1, 4) + "b" + le_bytes(9, 8);
  return {
      {"empty file", "", false, {}},
      {"header only", kHeader, true, {}},
      {"short header", kHeader.substr(0, 22), false, {}},
      {"header with CR LF", "In-memory session dump\r\n", false, {}},
      {"different header", "In-memory session dumb\n" + kGood, false, {}},
      {"one good record", kHeader + kGood, true, {"a1"}},
      {"key length 0",
       kHeader + kGood + le_bytes(0, 4) + le_bytes(9, 8) + le_bytes(0, 4),
       false,
       {"a1"}},
      {"key length negative", kHeader + kGood + le_bytes(0xFFFFFFFF, 4) + "b", false, {"a1"}},
      {"key length over the bound",
       kHeader + kGood + record_bytes(std::string(65536, 'b'), 1, ""),
       false,
       {"a1"}},
      {"key length at the bound",
       kHeader + kGood + record_bytes(std::string(65535, 'b'), 1, "v"),
       true,
       {"a1", std::string(65535, 'b')}},
      {"key length past the file", kHeader + kGood + le_bytes(1000, 4) + "bcd", false, {"a1"}},
      {"short key", kHeader + kGood + le_bytes(3, 4) + "bc", false, {"a1"}},
      {"short stamp", kHeader + kGood + le_bytes(1, 4) + "b" + "1234567", false, {"a1"}},
      {"short data length", kHeader + kGood + key_then_stamp + "\x01\0"s, false, {"a1"}},
      {"short data", kHeader + kGood + key_then_stamp + le_bytes(5, 4) + "1234", false, {"a1"}},
      {"data length negative",
       kHeader + kGood + key_then_stamp + le_bytes(0xFFFFFFFF, 4),
       false,
       {"a1"}},
      {"data length of 2 GiB",
       kHeader + kGood + key_then_stamp + le_bytes(0x7FFFFFFF, 4) + "xy",
       false,
       {"a1"}},
      {"duplicate key", kHeader + kGood + record_bytes("a1", 6, "again"), false, {"a1"}},
  };
}

// On the loading thread alone and with inserting threads: the same verdict and the same sessions.
TEST_F(DumpTest, LoaderCases) {
  for (const FileCase& c : file_cases()) {
    for (const int inserters : {0, 1, 3}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(inserters) + " inserters");
      // A new store for each run: an "a1" left from the run before would make the good record a
      // duplicate.
      testing::ScratchStore fresh;
      write_file(path("dump"), c.bytes);
      const auto out = load_with(&fresh.store, path("dump"), inserters);
      EXPECT_EQ(out.rc, c.valid ? 0 : -1);
      if (c.valid) {
        EXPECT_EQ(out.err, "");
      } else {
        EXPECT_TRUE(out.err.starts_with(kInvalid)) << out.err;
      }
      EXPECT_EQ(stored_count(&fresh.store), c.kept.size());
      for (const std::string& key : c.kept)
        EXPECT_NE(stored_in(&fresh.store, key), nullptr) << key.substr(0, 8);
    }
  }
}

// The first copy of a duplicated key is the one kept.
TEST_F(DumpTest, DuplicateKeyKeepsTheFirst) {
  // The second copy differs in both stamp and data, so an overwrite of either would show.
  write_file(path("dump"), kHeader + kGood + record_bytes("a1", 6, "again"));
  EXPECT_EQ(load(path("dump")).rc, -1);
  EXPECT_EQ(value_of(stored("a1")), "kept");
  EXPECT_EQ(stored("a1")->stamp, 5);
}

// As when the module starts a second time in one process: the stored session wins.
TEST_F(DumpTest, KeyAlreadyStoredStopsTheLoadAndStaysUnchanged) {
  set("c2", "live", 77);
  // Kept to compare addresses after the load, which tells an untouched record from one put in its
  // place.
  const SessionRecord* live = stored("c2");
  // The clashing key sits between two new ones: "a1" shows that earlier records stay, "d3" that
  // the load stops instead of skipping the clash.
  write_file(path("dump"),
             kHeader + kGood + record_bytes("c2", 1, "stale") + record_bytes("d3", 1, "after"));
  const auto out = load(path("dump"));
  EXPECT_EQ(out.rc, -1);
  EXPECT_TRUE(out.err.starts_with(kInvalid)) << out.err;
  EXPECT_NE(out.err.find("the record's key came before"), std::string::npos) << out.err;
  EXPECT_EQ(stored("c2"), live);
  EXPECT_EQ(value_of(live), "live");
  EXPECT_EQ(live->stamp, 77);
  EXPECT_NE(stored("a1"), nullptr);
  EXPECT_EQ(stored("d3"), nullptr);
}

// An interrupted save: a cut inside a key length ends the load quietly, a cut anywhere else in
// a record is reported, and every whole record before the cut is kept either way.
TEST_F(DumpTest, CutAtEveryOffset) {
  // Covers a negative stamp, empty data, and line-end and 0x1A bytes that a file opened in text
  // mode could alter. The records take 21, 17 and 19 bytes after the 23-byte header, so they start
  // at 23, 44 and 61.
  const std::vector<std::string> records = {record_bytes("e4", -3, "\n\r\x1a"),
                                            record_bytes("f", 8, ""), record_bytes("05", 9, "z")};
  std::string whole = kHeader;
  std::vector<size_t> starts;
  for (const auto& record : records) {
    starts.push_back(whole.size());
    whole += record;
  }
  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    size_t kept = 0;
    size_t into_record = 0;  // bytes of the cut record present
    // For a cut at 50, the first record ends at 44 and is kept, and 6 bytes of the second are
    // present.
    for (size_t i = 0; i < records.size(); ++i) {
      if (cut >= starts[i] + records[i].size())
        kept = i + 1;
      else if (cut >= starts[i] && into_record == 0)
        into_record = cut - starts[i];
    }
    // The key length is 4 bytes wide: a cut at 47 leaves 3 of them and passes quietly, while one
    // at 48 leaves a full length with no key and is reported. A cut on a record boundary gives 0
    // and is valid too.
    const bool valid = cut >= kHeader.size() && into_record < 4;
    testing::ScratchStore fresh;
    write_file(path("dump"), whole.substr(0, cut));
    const auto out = load_into(&fresh.store, path("dump"));
    EXPECT_EQ(out.rc, valid ? 0 : -1);
    if (valid) {
      EXPECT_EQ(out.err, "");
    } else {
      EXPECT_TRUE(out.err.starts_with(kInvalid)) << out.err;
    }
    EXPECT_EQ(stored_count(&fresh.store), cut < kHeader.size() ? 0 : kept);
  }
}

}  // namespace
}  // namespace tallowcask
