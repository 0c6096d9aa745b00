// Filling a fresh shared store: what a machine's first process on a set of files does after a
// boot (or when the store file was removed or damaged), while every other process waits for it.
// The dump and every journal generation beside it are read into a private store
// (journal/journal_replay.h), copied into the shared one, and the journal's shared state is set
// so that appends go on in the last generation: its torn tail cut off, a missing successor of a
// sealed generation created, a first journal created when there is none.
//
// Thread rules: one thread, while the caller holds the fresh store alone.
#pragma once

#include <cstdint>

#include "journal/journal_shared.h"
#include "shared_store/shared_store.h"

namespace tallowcask {

struct SharedFill {
  int64_t sessions = 0;  // copied into the shared store
  int64_t evicted = 0;   // left out to stay under its memory cap
  bool whole = true;     // the files were read whole (else what was read is served)
};

// Fills `store` from the files beside `dump_path` and sets `journal`. 0, or -1 when the files
// could not be read whole or the journal could not be readied (said why; the store holds what
// could be read, and a compaction is asked for so that the files match it again).
int fill_shared_store(SharedStore* store, const char* dump_path, JournalShared* journal,
                      SharedFill* fill);

}  // namespace tallowcask
