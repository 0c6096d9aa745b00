// How the journal is kept: the fsync policy and the bound that starts a compaction.
// Plain values, safe from any thread.
#pragma once

#include <cstdint>

namespace tallowcask {

enum class FsyncPolicy {
  kEverySecond,  // written at once, synced about once a second: a power loss costs up to 1 s
  kAlways,       // a change returns once it is on the disk
  kNever,        // written at once, synced when the system likes
};

struct JournalOptions {
  FsyncPolicy fsync = FsyncPolicy::kEverySecond;
  // A journal is compacted once it is larger than the dump and at least this large.
  int64_t compact_min_bytes = int64_t{4} << 20;
  // How often the sync thread syncs what this process appended (microseconds), under
  // kEverySecond.
  int64_t sync_interval_us = 1000000;
  // How long after a failed compaction the next may be tried (seconds).
  int64_t compaction_retry_seconds = 60;
};

// The policy named by a "tallowcask.fsync" value ("everysec", "always", "no", and what PHP's
// ini parser makes of no/off/false, "", and of 0, "0": all kNever); false for any other text.
bool parse_fsync_policy(const char* text, FsyncPolicy* policy);

}  // namespace tallowcask
