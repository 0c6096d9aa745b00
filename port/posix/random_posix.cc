/*
 * Draws eight bytes from the system's entropy source, with a locally mixed value when that call
 * fails.
 */
#include <unistd.h>

#include <chrono>

#include "port/random.h"

namespace tallowcask::port {

uint64_t random_u64() {
  uint64_t value = 0;
  if (getentropy(&value, sizeof(value)) == 0)
    return value;
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  // The process id helps separate forked children sharing a stack address.
  return static_cast<uint64_t>(ticks) ^ (reinterpret_cast<uintptr_t>(&value) << 17) ^
         static_cast<uint64_t>(getpid());
}

}  // namespace tallowcask::port
