// Stamps: when a session was last written, as signed 64-bit seconds since the Unix epoch. Pure
// functions, safe from any thread.
#pragma once

#include <cstdint>

namespace tallowcask {

// A host's time (seconds as a double, such as a request's start) as a stamp: truncated toward
// zero, and saturating where the double lies outside the stamp's range, so that no value a host
// hands over is undefined to convert. Infinities saturate; NaN counts as the epoch (0).
int64_t stamp_of(double seconds);

}  // namespace tallowcask
