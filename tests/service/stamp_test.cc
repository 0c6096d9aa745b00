// The stamp policy: any double a host gives as a time becomes a stamp without undefined
// behaviour.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "service/stamp.h"

namespace tallowcask::testing {
namespace {

TEST(Stamp, TruncatesTowardZeroAndSaturatesOutsideTheRange) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    double seconds;
    int64_t stamp;
  } cases[] = {
      {1700000000.0, 1700000000},
      {1700000000.99, 1700000000},
      {-0.5, 0},
      {-1.5, -1},
      {0.0, 0},
      {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
      {9223372036854775808.0, INT64_MAX},            // 2^63
      {-9223372036854775808.0, INT64_MIN},           // -2^63: exactly INT64_MIN
      {1e300, INT64_MAX},
      {-1e300, INT64_MIN},
      {kInf, INT64_MAX},
      {-kInf, INT64_MIN},
      {std::nan(""), 0},
      {-std::nan(""), 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stamp_of(c.seconds), c.stamp) << c.seconds;
}

}  // namespace
}  // namespace tallowcask::testing
