/*
 * Checks the exact bytes of a dump and what survives a trip through them. Sessions go into the
 * fixture's store with set, save writes that store to a scratch path, and the file is then
 * compared with expected bytes or read back. Reading back uses a separate ScratchStore, because
 * the saved store still holds its sessions and would hide records lost in the file. Error text is
 * checked along with the return code, so a success that also complains fails.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>

#include "dump_fixture.h"

namespace tallowcask {
namespace {

using namespace std::string_literals;
using testing::DumpTest;
using testing::kHeader;
using testing::ScratchStore;

// The format has no record count or end mark, so nothing follows the header here.
TEST_F(DumpTest, EmptyStoreSavesJustTheHeader) {
  const auto out = save(path("dump"));
  EXPECT_EQ(out.rc, 0);
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(read_file(path("dump")), kHeader);
}

// Every integer little-endian whatever the machine; shard 10 ("a") before shard 11 ("b").
TEST_F(DumpTest, WritesTheFormatByteForByte) {
  set("b", "", -2);
  set("a", "xy", 0x0102030405060708);
  ASSERT_EQ(save(path("dump")).rc, 0);
  // The s suffix covers the whole joined literal and keeps its zero bytes; a plain C string would
  // end at the first one. A record is key length (4 bytes), key, stamp (8), data length (4), data,
  // so the empty value of "b" still ends in four zero bytes.
  const std::string expected = kHeader +
                               "\x01\0\0\0"
                               "a"
                               "\x08\x07\x06\x05\x04\x03\x02\x01"
                               "\x02\0\0\0"
                               "xy"
                               "\x01\0\0\0"
                               "b"
                               "\xfe\xff\xff\xff\xff\xff\xff\xff"
                               "\0\0\0\0"s;
  EXPECT_EQ(read_file(path("dump")), expected);
}

std::string random_bytes(std::mt19937& rng, size_t length, const std::string& alphabet = "") {
  std::string bytes(length, '\0');
  for (char& c : bytes) {
    c = alphabet.empty() ? static_cast<char>(rng())
                         : alphabet[rng() % static_cast<uint32_t>(alphabet.size())];
  }
  return bytes;
}

// Sessions to save: ids over every shard and some odd ones, values of every byte (including
// those a text-mode stream would alter), stamps of every sign.
std::map<std::string, std::pair<std::string, int64_t>> varied_sessions() {
  std::mt19937 rng(20240501);
  std::map<std::string, std::pair<std::string, int64_t>> sessions;
  for (int i = 0; i < 3000; ++i) {
    std::string key = random_bytes(rng, 1 + rng() % 40, "0123456789abcdefABCDEFghijz-,");
    const size_t length = rng() % 8 == 0 ? 0 : rng() % 600;
    // Braces evaluate left to right, so the data is always drawn before the stamp and the fixed
    // seed repeats the same sessions. Stamps run from -2^31 to 2^31 - 1. A repeated key replaces
    // the earlier session, so the map may end with fewer than 3000 of these.
    sessions[key] = {random_bytes(rng, length), static_cast<int64_t>(rng()) - (1LL << 31)};
  }
  const int64_t min = std::numeric_limits<int64_t>::min();
  const int64_t max = std::numeric_limits<int64_t>::max();
  sessions["x"] = {"one-byte id", 1};
  sessions[std::string(79, '7')] = {"79", 79};
  sessions[std::string(80, '8')] = {"80", 80};
  // A length of 256 is stored as 00 01 00 00, so a reader that took only the first byte would see
  // 0.
  sessions[std::string(256, 'c')] = {"256", 256};
  sessions["\x80\xff\xfe\x1a\r\n-high"] = {"high bytes in the id", min};
  sessions["text-mode"] = {"\n\r\x1a\r\n\x1a\0\n"s, max};
  sessions["empty-value"] = {"", -1};
  return sessions;
}

TEST_F(DumpTest, SaveThenLoadKeepsEveryKeyByteAndStamp) {
  const auto sessions = varied_sessions();
  for (const auto& [key, session] : sessions)
    set(key, session.first, session.second);
  const auto saved = save(path("dump"));
  ASSERT_EQ(saved.rc, 0);
  EXPECT_EQ(saved.err, "");

  ScratchStore fresh;
  const auto loaded = load_into(&fresh.store, path("dump"));
  EXPECT_EQ(loaded.rc, 0);
  EXPECT_EQ(loaded.err, "");
  EXPECT_EQ(stored_count(&fresh.store), sessions.size());
  for (const auto& [key, session] : sessions) {
    const SessionRecord* record = stored_in(&fresh.store, key);  // in its first byte's shard
    ASSERT_NE(record, nullptr) << key;
    EXPECT_EQ(value_of(record), session.first) << key;
    EXPECT_EQ(record->stamp, session.second) << key;
    EXPECT_EQ(record->refs, 1);
  }
}

// The writer leaves out what the loader would refuse, says so, and the rest loads.
TEST_F(DumpTest, KeysTheFormatCannotHoldAreSkippedAndCounted) {
  set("", "empty id");
  set(std::string(65536, 'a'), "too long");
  set(std::string(65535, 'b'), "longest");
  set("c1", "plain");
  const auto saved = save(path("dump"));
  // Skipped keys do not fail the save. The limit is inclusive: 65535 bytes are stored, 65536 are
  // not.
  EXPECT_EQ(saved.rc, 0);
  EXPECT_EQ(saved.err, "tallowcask: 2 sessions were not saved in " + path("dump") +
                           " (empty key, or key over 65535 bytes)\n");

  ScratchStore fresh;
  const auto loaded = load_into(&fresh.store, path("dump"));
  EXPECT_EQ(loaded.rc, 0);
  EXPECT_EQ(loaded.err, "");
  EXPECT_EQ(stored_count(&fresh.store), 2u);
  ASSERT_NE(stored_in(&fresh.store, std::string(65535, 'b')), nullptr);
  EXPECT_EQ(value_of(stored_in(&fresh.store, std::string(65535, 'b'))), "longest");
  ASSERT_NE(stored_in(&fresh.store, "c1"), nullptr);
}

}  // namespace
}  // namespace tallowcask
