// The operating system's secure random source. Thread-safe.
#pragma once

#include <cstddef>

namespace tallowcask::standin {

// Fills `size` bytes at `out`. Returns false when the source could not deliver them all.
bool secure_random(void* out, size_t size);

}  // namespace tallowcask::standin
