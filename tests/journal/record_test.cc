/*
 * Checks the journal's byte encoding in memory, without a file or a queue. Records built by make
 * go through encode into a buffer that holds a crc, a body size and the body, and decode_body then
 * reads the body back. The other tests damage an encoded body or header and expect the decoder to
 * refuse it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal/journal_record.h"

namespace tallowcask {
namespace {

namespace fmt = journal_format;

// encode_record gets no buffer length, so encoded_size must cover everything it writes.
std::vector<unsigned char> encode(const JournalRecord& record) {
  std::vector<unsigned char> bytes(encoded_size(record));
  encode_record(record, bytes.data());
  return bytes;
}

// The record borrows the key and data pointers, so callers pass literals that outlive it. A null
// argument leaves that field and its length at their defaults.
JournalRecord make(RecordType type, const char* key, const char* data, int64_t value) {
  JournalRecord r;
  r.type = type;
  r.writer = 4242;
  r.value = value;
  if (key != nullptr) {
    r.key = key;
    r.key_length = static_cast<uint32_t>(std::string(key).size());
  }
  if (data != nullptr) {
    r.data = data;
    r.data_length = static_cast<int32_t>(std::string(data).size());
  }
  return r;
}

TEST(JournalRecord, EveryTypeCodesAndDecodesBack) {
  const JournalRecord cases[] = {
      make(RecordType::kWrite, "a1b2", "x|s:1:\"v\";", 1700000000),
      make(RecordType::kWrite, "k", "", -5),
      make(RecordType::kTouch, "0123456789abcdef", nullptr, 1700000001),
      make(RecordType::kDestroy, "f", nullptr, 0),
      make(RecordType::kExpiry, nullptr, nullptr, 1699990000),
      make(RecordType::kSeal, nullptr, nullptr, 7),
  };
  for (const JournalRecord& in : cases) {
    const auto bytes = encode(in);
    ASSERT_GE(bytes.size() - fmt::kRecordPrefixSize, fmt::kMinBodySize);
    JournalRecord out;
    const auto size = static_cast<uint32_t>(bytes.size() - fmt::kRecordPrefixSize);
    // The crc is stored low byte first in bytes 0 to 3 and covers the size field at 4 as well as
    // the body at 8.
    ASSERT_EQ(record_crc(bytes.data() + 4, bytes.data() + 8, size),
              static_cast<uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24));
    ASSERT_TRUE(decode_body(bytes.data() + 8, size, &out));
    EXPECT_EQ(out.type, in.type);
    EXPECT_EQ(out.writer, in.writer);
    if (in.type != RecordType::kDestroy) {
      EXPECT_EQ(out.value, in.value);
    }
    // A null pointer can't build a std::string, so null and empty both compare as "".
    EXPECT_EQ(std::string(out.key ? out.key : "", out.key_length),
              std::string(in.key ? in.key : "", in.key_length));
    EXPECT_EQ(std::string(out.data ? out.data : "", static_cast<size_t>(out.data_length)),
              std::string(in.data ? in.data : "", static_cast<size_t>(in.data_length)));
  }
}

TEST(JournalRecord, MalformedBodiesAreRefused) {
  auto bytes = encode(make(RecordType::kWrite, "abc", "data", 1));
  const auto size = static_cast<uint32_t>(bytes.size() - fmt::kRecordPrefixSize);
  JournalRecord out;
  // Too short for its own lengths, an unknown type, a key length of 0, bytes left over.
  EXPECT_FALSE(decode_body(bytes.data() + 8, size - 1, &out));
  auto unknown = bytes;
  // Byte 8 is the first of the body, the record's type. decode_body isn't given the crc, so it
  // must refuse the type itself.
  unknown[8] = 'Q';
  EXPECT_FALSE(decode_body(unknown.data() + 8, size, &out));
  auto empty_key = encode(make(RecordType::kDestroy, "a", nullptr, 0));
  // The key "a" has length 1, so clearing this byte makes the length 0.
  empty_key[8 + 5] = 0;
  EXPECT_FALSE(
      decode_body(empty_key.data() + 8, static_cast<uint32_t>(empty_key.size() - 8), &out));
  auto longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(decode_body(longer.data() + 8, size + 1, &out));
}

TEST(JournalRecord, HeaderCarriesItsGenerationAndRefusesDamage) {
  unsigned char header[fmt::kHeaderSize];
  // This generation needs more than 32 bits, so a shortened field would show.
  encode_header(123456789012345, header);
  uint64_t generation = 0;
  ASSERT_TRUE(decode_header(header, &generation));
  EXPECT_EQ(generation, 123456789012345u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(header), fmt::kMagicSize), "tallowcask journal\n");
  for (uint32_t i = 0; i < fmt::kHeaderSize; ++i) {
    header[i] ^= 0x01;
    EXPECT_FALSE(decode_header(header, &generation)) << "byte " << i;
    // Undoing the flip leaves exactly one damaged byte in each round.
    header[i] ^= 0x01;
  }
}

}  // namespace
}  // namespace tallowcask
