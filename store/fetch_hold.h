// FetchHold: where SessionStore::fetch keeps the reference it holds on a record while the
// host's allocator makes the copy.
//
// A host allocator may leave the call without returning (PHP's emalloc jumps out of it at
// memory_limit). The reference fetch took would then be lost with the call's frame, and the
// record never freed once its session is replaced or removed. A host whose allocator can do
// that hands fetch a hold that outlives the call (one per request thread) and calls
// drop_fetch_hold when the request ends, however it ended. A fetch that returned leaves its
// hold empty; a fetch given a hold that still holds a record (one that never returned) drops
// that record first.
//
// Thread rules: a hold belongs to one thread, like the allocator it goes with. It is plain
// data with no constructor, so that it can live in a host's zero-filled per-thread globals.
// drop_fetch_hold is called with no lock held.
#pragma once

#include "store/session_record.h"

namespace tallowcask {

struct FetchHold {
  SessionRecord* record;  // the reference a fetch holds, or null
};

// Drops the reference `hold` still holds, if any, and empties it.
inline void drop_fetch_hold(FetchHold* hold) {
  SessionRecord* record = hold->record;
  hold->record = nullptr;
  if (record != nullptr)
    release_record(record);
}

}  // namespace tallowcask
