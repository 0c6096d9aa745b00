/*
 * Checks that a CRC-32C can be continued over several calls by passing the earlier result as the
 * first argument, or joined from two CRCs computed apart.
 */
#include "port/crc32c.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace tallowcask::port {
namespace {

TEST(Crc32c, KnownValue) {
  EXPECT_EQ(crc32c_extend(0, "123456789", 9), 0xE3069283u);
  EXPECT_EQ(crc32c_extend(crc32c_extend(0, "1234", 4), "56789", 5), 0xE3069283u);
}

// Two pieces' CRCs give their concatenation's, whatever their lengths (empty ones, odd ones,
// past the hardware path's lanes).
TEST(Crc32c, CombinedPiecesMatchTheWhole) {
  // The fixed seed gives the same 24,653 bytes on each run, so a failing cut can be repeated.
  std::mt19937 rng(3);
  std::string bytes(3 * 2048 * 4 + 77, '\0');
  for (char& c : bytes)
    c = static_cast<char>(rng());
  const uint32_t whole = crc32c_extend(0, bytes.data(), bytes.size());
  for (const size_t cut : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{4096}, size_t{6144},
                           size_t{12345}, bytes.size() - 1, bytes.size()}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const uint32_t a = crc32c_extend(0, bytes.data(), cut);
    const uint32_t b = crc32c_extend(0, bytes.data() + cut, bytes.size() - cut);
    // The length passed is the second piece's: a cut at 7 passes 24,646.
    EXPECT_EQ(crc32c_combine(a, b, bytes.size() - cut), whole);
  }
  EXPECT_EQ(crc32c_combine(0, 0, 0), 0u);
  EXPECT_EQ(crc32c_combine(whole, 0, 0), whole);
}

}  // namespace
}  // namespace tallowcask::port
