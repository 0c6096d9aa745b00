// The expiry sweep: removes every session whose last write lies more than a lifetime ago.
//
// Shards are visited 0 to 15, and each shard's stripes in turn. A stripe whose stamp bound is
// not expired is passed over without its lock. Within a stripe the sweep works in passes, each
// one hold of the stripe's exclusive lock: it unlinks expired records into a list until the
// list is full or the walk is done, drops the lock, and then releases the records. The list lives
// on the sweep's stack at first (a sweep that removes little allocates nothing); a pass that fills
// it moves it, between passes, to the process heap at kExpiredListInitial entries, doubling after
// each further full pass. When the heap refuses, the sweep goes on in passes of the size it
// has, so it never fails, and never allocates, bails out or blocks while it holds a lock.
// Safe from any thread, concurrently with every other store operation and with other sweeps.
#pragma once

#include <cstdint>

#include "store/session_store.h"

namespace tallowcask {

inline constexpr uint32_t kExpiredListInitial = 1024;

// Removes the sessions for which now - stamp > max_lifetime, with now taken from the clock.
// Returns the number removed; they count as expired.
int64_t expire(SessionStore* store, int32_t max_lifetime);

// The same with the current time given, so that callers (and tests) control the clock.
int64_t expire_at(SessionStore* store, int32_t max_lifetime, int64_t now);

}  // namespace tallowcask
