/*
 * Gives the system's wall clock as seconds since the Unix epoch.
 */
#include "port/clock.h"

#include <time.h>

namespace tallowcask::port {

int64_t now_seconds() {
  return static_cast<int64_t>(_time64(nullptr));
}

}  // namespace tallowcask::port
