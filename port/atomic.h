// Atomic read-modify-write on a 32-bit count, for record reference counts.
//
// Both calls are safe from any thread at any time and return the count's new value. They are
// full barriers: whatever the caller wrote before a decrement is visible to whoever sees the
// count reach zero.
#pragma once

#include <cstdint>

namespace tallowcask::port {

int32_t atomic_increment(int32_t* count);
int32_t atomic_decrement(int32_t* count);

}  // namespace tallowcask::port
