// The expiry sweep: removes every session whose last write lies more than a lifetime ago.
//
// Shards are visited 0 to 15, each within one exclusive hold of its lock: the table is walked
// and the expired keys collected, then those entries are removed; the records are released after
// unlocking. The scratch list of collected keys comes from the request allocator, starts at
// kExpiredListInitial entries, doubles when full and is reused for every shard of the call.
// Safe from any thread, concurrently with every other store operation and with other sweeps.
#pragma once

#include <cstdint>

#include "store/request_allocator.h"
#include "store/session_store.h"

namespace tallowcask {

inline constexpr uint32_t kExpiredListInitial = 1024;

// What one sweep did, for callers that report it and for tests.
struct ExpireStats {
  int64_t removed = 0;         // sessions removed
  uint32_t list_capacity = 0;  // final capacity of the scratch list (0 if never allocated)
};

// Removes the sessions for which now - stamp > max_lifetime, with now taken from the clock.
// Returns the number removed.
int64_t expire(SessionStore* store, int32_t max_lifetime, const RequestAllocator& allocator);

// The same with the current time given, so that callers (and tests) control the clock.
ExpireStats expire_at(SessionStore* store, int32_t max_lifetime, int64_t now,
                      const RequestAllocator& allocator);

}  // namespace tallowcask
