/*
 * Reads the wall clock, which may step backwards when reset.
 */
#include "port/clock.h"

#include <ctime>

namespace tallowcask::port {

int64_t now_seconds() {
  return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace tallowcask::port
