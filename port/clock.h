// The current calendar time, as signed 64-bit seconds since the Unix epoch. Thread-safe.
#pragma once

#include <cstdint>

namespace tallowcask::port {

int64_t now_seconds();

}  // namespace tallowcask::port

namespace tallowcask::port {

// A moment as a UTC calendar date and time (proleptic Gregorian). Pure; any thread.
struct UtcTime {
  int64_t year;
  int month;  // 1 to 12
  int day;    // 1 to 31
  int hour;
  int minute;
  int second;
};
UtcTime utc_of(int64_t seconds);

}  // namespace tallowcask::port
