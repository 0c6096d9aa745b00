// The current calendar time, as signed 64-bit seconds since the Unix epoch, and a cheap count
// for ordering events within a second. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <x86intrin.h>
#endif

namespace tallowcask::port {

int64_t now_seconds();

// Microseconds of the monotonic clock: for deadlines and waits, which a change of the calendar
// clock must not stretch or cut.
inline int64_t steady_us() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::microseconds>(now).count();
}

// A count that goes up at least once a microsecond and wraps at 32 bits no sooner than every
// few minutes, for telling which of two events within one second came first, on any threads.
// On x86-64 the processor's time-stamp counter in units of 1,024 ticks: a read costs a few
// nanoseconds where the monotonic clock costs tens, and it runs at one rate on every core of
// the processors that have it invariant (where it is not kept in step between cores, events
// within a microsecond or so may be told apart wrongly). Elsewhere the monotonic clock in
// microseconds.
inline uint32_t order_ticks() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  return static_cast<uint32_t>(__rdtsc() >> 10);
#else
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
#endif
}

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
