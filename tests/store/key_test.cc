#include <gtest/gtest.h>

#include <string>

#include "store/session_key.h"

namespace tallowcask {
namespace {

TEST(ShardOf, FirstByteDecides) {
  const struct {
    std::string key;
    int32_t shard;
  } cases[] = {
      {"0abc", 0}, {"7", 7},  {"9zz", 9}, {"a", 10},  {"c123", 12}, {"f", 15},
      {"A", 15},   {"z", 15}, {"g", 15},  {"-x", 15}, {"\x80", 15}, {"\xff", 15},
      {"", 15},    {"/", 15}, {":", 15},  {"`", 15},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shard_of(c.key.c_str()), c.shard) << c.key;
}

TEST(KeyHash, TimesThirtyThreeOverSignedBytes) {
  const struct {
    std::string key;
    uint32_t hash;
  } cases[] = {
      {"", 5381u},
      {"a", 177670u},     // 5381 * 33 + 97
      {"\xff", 177572u},  // 5381 * 33 - 1: bytes from 0x80 count as negative
      {"\x80", 5381u * 33 - 128},
      {"ab", (5381u * 33 + 97) * 33 + 98},
      {"PHPSESSID", 2690804664u},
      {std::string(64, 'z'), 2374759301u},  // wraps around 32 bits many times
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_hash(c.key.data(), static_cast<uint32_t>(c.key.size())), c.hash) << c.key;
  }
}

TEST(KeyHash, EzAndFyCollide) {
  EXPECT_EQ(key_hash("Ez", 2), key_hash("FY", 2));
  EXPECT_EQ(key_hash("EzFYEz", 6), key_hash("FYEzFY", 6));
}

}  // namespace
}  // namespace tallowcask
