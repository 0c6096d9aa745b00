// The store's figures: how many sessions and bytes it holds, and how many sessions it removed
// as expired or evicted to stay under its memory cap.
//
// Each stripe of a shard keeps its own counts on a cache line of its own (so writers on
// different stripes never share a line), read by anyone without a lock: a figure read while
// writers run is a recent value, never a torn one. The byte figures and the stamp bound are
// written only while the stripe's exclusive lock is held; the removal counts are added to
// atomically. read_figures sums them.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

#include "store/session_key.h"

namespace tallowcask {

struct alignas(64) StripeFigures {
  std::atomic<int64_t> session_bytes{0};  // heap bytes of the stripe's records (key and data)
  std::atomic<int64_t> table_bytes{0};    // heap bytes of the stripe table's group array
  std::atomic<int64_t> expired{0};        // sessions removed because their lifetime had passed
  std::atomic<int64_t> evicted{0};        // sessions removed to keep the store under its cap
  std::atomic<int64_t> oldest_stamp{std::numeric_limits<int64_t>::max()};  // no record is older
};

// A snapshot of the whole store.
struct StoreFigures {
  int64_t sessions = 0;
  int64_t bytes = 0;  // everything the store holds on the heap: sessions and tables
  int64_t expired = 0;
  int64_t evicted = 0;
  int64_t max_memory = 0;  // the cap in force; 0 for none
  int64_t shard_sessions[kShardCount] = {};
};

}  // namespace tallowcask
