#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "store/first_character.h"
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

// Every draw of each table: the characters stay in PHP's alphabet for that many bits, every one
// of them can come up, the first character keeps all but at most one bit of its entropy, and
// the shards' shares are even (4 and 5 bits) or at most a quarter in shard 15 (6 bits).
TEST(FirstCharacter, KeepsAllButOneBitAndSpreadsOverTheShards) {
  const struct {
    int bits;
    double max_shard_share;
  } cases[] = {{4, 1.0 / 16}, {5, 1.0 / 16}, {6, 0.25}};
  for (const auto& c : cases) {
    const FirstCharacterTable table = first_character_table(c.bits);
    ASSERT_GT(table.total, 0u) << c.bits;
    const std::string alphabet(kIdAlphabet, size_t{1} << c.bits);
    std::map<char, uint32_t> draws;
    uint32_t shard_draws[kShardCount] = {};
    for (uint32_t draw = 0; draw < table.total; ++draw) {
      const char first = first_character(c.bits, draw);
      ASSERT_NE(alphabet.find(first), std::string::npos) << c.bits << " " << first;
      ++draws[first];
      const char key[] = {first, 0};
      ++shard_draws[shard_of(key)];
    }
    EXPECT_EQ(draws.size(), alphabet.size()) << c.bits;
    double entropy = 0;
    for (const auto& [ch, n] : draws) {
      const double p = static_cast<double>(n) / table.total;
      entropy -= p * std::log2(p);
    }
    EXPECT_GE(entropy, c.bits - 1.0) << c.bits;
    for (int32_t shard = 0; shard < kShardCount; ++shard) {
      EXPECT_LE(static_cast<double>(shard_draws[shard]) / table.total, c.max_shard_share + 1e-9)
          << c.bits << " shard " << shard;
    }
  }
  EXPECT_EQ(first_character_table(3).total, 0u);
  EXPECT_EQ(first_character_table(7).total, 0u);
}

}  // namespace
}  // namespace tallowcask
