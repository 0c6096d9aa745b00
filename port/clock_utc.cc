/*
 * Splits Unix seconds into UTC calendar fields in integer arithmetic, counting years from 1 March
 * so that the leap day comes last.
 */
#include "port/clock.h"

namespace tallowcask::port {

// Days to civil date after Howard Hinnant's days_from_civil inverse.
UtcTime utc_of(int64_t seconds) {
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // Division truncates toward zero: -1 gives day 0, rest -1, corrected here to day -1, rest 86399
  // (23:59:59).
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  UtcTime t;
  // January and February still belong to the March-based year before.
  t.year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  t.month = static_cast<int>(month);
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest / 60 % 60);
  t.second = static_cast<int>(rest % 60);
  return t;
}

}  // namespace tallowcask::port
