// Unpredictable bits from the system, for keys that clients must not be able to guess (the
// store's table hash). Thread-safe; never fails: when the system cannot supply them it falls
// back on a mix of the clock and addresses, weaker but still different in every process.
#pragma once

#include <cstdint>

namespace tallowcask::port {

uint64_t random_u64();

}  // namespace tallowcask::port
