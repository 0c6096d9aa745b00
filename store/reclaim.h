// Reclaiming the store's memory without a full sweep: the slice of expired sessions that one
// hold of a stripe's lock removes (what the reclaimer's thread, store/reclaimer.h, goes round
// with), the expiry step a request takes where there is no such thread, and the room a put makes
// under the memory cap.
//
// Both rest on what each stripe's table keeps for them (stripe_table.h): a lower bound of its
// stamps, readable without a lock, and cursors that go round its buckets a slice at a time. A
// stripe whose bound is not expired holds nothing expired and costs one atomic read; the step
// visits the others a bounded slice at a time. Eviction samples the stripes with the oldest
// bounds and takes the oldest session of the samples, by stamp and, within a second, by order
// of writing (exact while those stripes hold no more sessions than a sample, close to it
// otherwise, as sampled eviction in other caches is).
//
// Thread rules: safe from any thread, concurrently with every other store operation. Each call
// holds one stripe lock at a time, for a bounded number of removals (kSliceSessions) and
// buckets (kSliceBuckets), and releases the removed records after unlocking (or hands them to
// its caller to release); nothing under a lock allocates.
#pragma once

#include <cstdint>

#include "store/session_store.h"

namespace tallowcask {

// Removals, and buckets looked at, per hold of a stripe's lock.
inline constexpr int32_t kSliceSessions = 32;
inline constexpr uint32_t kSliceBuckets = 64;

// Slices one expiry step takes at most. A step looks at one shard's worth of stripes (kStripes),
// going on in a stripe only while its slices come back full, so a quiet store costs a request
// kStripes looks at stripe bounds.
inline constexpr int32_t kSlicesPerStep = 32;

// Eviction takes the oldest of the candidates offered by the kEvictionStripes stripes with the
// oldest bounds, each the oldest of a sample of kEvictionSample of its sessions. A shard's worth:
// when a shard's stripes tie (sessions of one second), every one of them offers its oldest, so
// the sessions written first in that second go first whichever stripe holds them.
inline constexpr uint32_t kEvictionSample = 64;
inline constexpr int32_t kEvictionStripes = kStripes;

// One slice of the stripe's expiry round (StripeTable::remove_expired_slice) in one hold of its
// lock, the removed records released after unlocking and counted as expired; nothing when the
// stripe's bound says it holds nothing stamped before `oldest_kept`. Returns the number removed.
uint32_t expire_slice(SessionStore* store, int32_t stripe, int64_t oldest_kept);

// The same slice, handing the removed records to the caller, who releases them with no lock
// held: out has room for kSliceSessions. Counted as expired.
uint32_t take_expired_slice(SessionStore* store, int32_t stripe, int64_t oldest_kept,
                            SessionRecord** out);

// Whether the stripe's bound says it may hold sessions stamped before `oldest_kept`.
inline bool may_hold_expired(const SessionStore* store, int32_t stripe, int64_t oldest_kept) {
  return store->oldest_stamp_bound(stripe) < oldest_kept;
}

// One request's share of expiry: removes sessions with a stamp older than `oldest_kept` from the
// next kStripes stripes in turn (turns are kept per thread) whose bounds say they may hold some,
// a slice at a time while the slices come back full. Returns the number removed; they count as
// expired.
int64_t expire_step(SessionStore* store, int64_t oldest_kept);

// Makes room under the store's cap for a session of `bytes` (session_bytes) that replaces one
// of `replaced` bytes (0 for a new session): removes expired sessions first, then evicts
// sessions with the oldest stamps, never the session under `key` (of `key_length` bytes), at
// most kMaxEvictionsPerPut of them, their keys noted in `evicted` when given. Returns 0 when it
// now fits, -1 when it cannot; a session that would not fit beside the tables even in an empty
// store is refused before anything is removed. With no cap, or when the store does not grow,
// returns 0.
int make_room(SessionStore* store, const char* key, uint32_t key_length, int64_t bytes,
              int64_t replaced, int64_t oldest_kept, EvictedKeys* evicted = nullptr);

// Brings a store filled from a dump (which may come from elsewhere and hold more than the cap
// allows) under its memory cap, evicting the sessions written longest ago until it is. Returns
// the number evicted, their keys noted in `keys` when given. Meant for right after a fill;
// safe while others use the store.
int64_t settle_after_load(SessionStore* store, EvictedKeys* keys = nullptr);

}  // namespace tallowcask
