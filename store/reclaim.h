// Reclaiming the store's memory without a full sweep: the expiry step each request takes, and
// the room a put makes under the memory cap.
//
// Both rest on the order of each shard's walk (shard_table.h): sessions in order of last write,
// so the front of a shard holds its oldest stamps. Expired sessions are therefore found at the
// fronts, and the globally oldest session is the oldest of the 16 fronts, so neither ever looks
// at a live session beyond the first of each shard.
//
// Thread rules: safe from any thread, concurrently with every other store operation. Each call
// holds one shard lock at a time, for a bounded number of removals (kSliceSessions), and releases
// the removed records after unlocking; nothing under a lock allocates.
#pragma once

#include <cstdint>

#include "store/session_store.h"

namespace tallowcask {

// Removals per hold of a shard's lock.
inline constexpr int32_t kSliceSessions = 32;

// Slices one expiry step takes at most: a step goes on to the next shard only while its slices
// come back full, so a quiet store costs a request one look at one shard's front.
inline constexpr int32_t kSlicesPerStep = 32;

// One request's share of expiry: removes the sessions with a stamp older than `oldest_kept` from
// the front of the next shard in turn (turns are kept per thread), and of the shards after it
// while the slices come back full. Returns the number removed; they count as expired.
int64_t expire_step(SessionStore* store, int64_t oldest_kept);

// Makes room under the store's cap for a session of `bytes` (session_bytes) that replaces one
// of `replaced` bytes (0 for a new session): removes expired sessions first, then evicts
// sessions with the oldest stamps, never the session under `key` (of `key_length` bytes), at
// most kMaxEvictionsPerPut of them. Returns 0 when it now fits, -1 when it cannot; a session
// that would not fit beside the tables even in an empty store is refused before anything is
// removed. With no cap, or when the store does not grow, returns 0.
int make_room(SessionStore* store, const char* key, uint32_t key_length, int64_t bytes,
              int64_t replaced, int64_t oldest_kept);

// Brings a store filled from a dump (which may come from elsewhere, in any order, and hold more
// than the cap allows) into the shape the store's operations keep: each shard's walk in stamp
// order, and the store under its memory cap, the sessions written longest ago evicted until it
// is. Returns the number evicted. Meant for right after a fill; safe while others use the store.
int64_t settle_after_load(SessionStore* store);

}  // namespace tallowcask
