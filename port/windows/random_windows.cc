/*
 * Joins two rand_s draws into 64 bits, or mixes clock ticks with a stack address; _CRT_RAND_S must
 * precede stdlib.h to declare rand_s.
 */
#define _CRT_RAND_S
#include <stdlib.h>

#include <chrono>

#include "port/random.h"

namespace tallowcask::port {

uint64_t random_u64() {
  unsigned int high = 0;
  unsigned int low = 0;
  if (rand_s(&high) == 0 && rand_s(&low) == 0)
    return (static_cast<uint64_t>(high) << 32) | low;
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<uint64_t>(ticks) ^ (reinterpret_cast<uintptr_t>(&high) << 17);
}

}  // namespace tallowcask::port
