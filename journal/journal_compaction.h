// One compaction of a journal that several processes append to: the journal's history folded
// into a new dump written from the store, so that the chain of files stays short.
//
// The steps, each leaving files from which the store can be filled again if the process dies
// right after it:
//   1. PATH.journal.next is created holding the next generation's header (made durable).
//   2. A seal naming it is appended to the current generation, and synced.
//   3. The next generation is published (JournalShared::generation): appends go there now. An
//      append that read the generation before may still land after the seal; replay reads a
//      sealed journal to its end, so it is not lost.
//   4. The dump is written from the store. Every change appended to the sealed generation was
//      made in the store before step 3, so the dump holds it, or a later state of its session.
//   5. PATH.journal.next is moved over PATH.journal: the sealed generation is gone.
// A compaction that died after step 3 is finished by the next one (steps 4 and 5 alone); one
// that died before leaves a PATH.journal.next the next one replaces.
//
// Thread rules: one compaction at a time for a set of files, by the process holding the lock
// file's compaction byte; the store may be in use meanwhile.
#pragma once

#include <cstdint>

#include "dump/session_dump.h"
#include "journal/journal_shared.h"

namespace tallowcask {

// Runs one compaction; `writer` is the id the seal carries. Returns 0 when the new dump is in
// place and the sealed generation removed; -1 when a step failed (said with the file and the
// system's reason), after which no compaction is tried for `retry_seconds`.
int compact_journal(const char* dump_path, JournalShared* shared, const DumpSource& source,
                    uint32_t writer, int64_t retry_seconds);

}  // namespace tallowcask
