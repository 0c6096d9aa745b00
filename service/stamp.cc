/*
 * Range checks come before the cast, because casting NaN or an out-of-range double to int64_t is
 * undefined behaviour.
 */
#include "service/stamp.h"

#include <cmath>

namespace tallowcask {

int64_t stamp_of(double seconds) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63, exactly representable
  if (std::isnan(seconds))
    return 0;
  if (seconds >= kLimit)
    return INT64_MAX;
  if (seconds <= -kLimit)
    return INT64_MIN;
  return static_cast<int64_t>(seconds);
}

}  // namespace tallowcask
