// The current calendar time, as signed 64-bit seconds since the Unix epoch. Thread-safe.
#pragma once

#include <cstdint>

namespace tallowcask::port {

int64_t now_seconds();

}  // namespace tallowcask::port
