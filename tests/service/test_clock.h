// TestClock: a service clock that a test sets by hand; the sweep, the expiry of reads and
// StampFrom::kClock all read it.
#pragma once

#include <cstdint>

#include "service/session_service.h"

namespace tallowcask::testing {

inline constexpr int64_t kTestNow = 1'700'000'000;

struct TestClock {
  int64_t now = kTestNow;
  ServiceClock clock() {
    return {[](void* self) { return static_cast<TestClock*>(self)->now; }, this};
  }
};

}  // namespace tallowcask::testing
