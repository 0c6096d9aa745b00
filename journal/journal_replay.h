// Replaying journal records into a store, and filling a store as the module does at its first
// session use: the dump, then every record of the journal files beside it, in order.
//
// Thread rules: apply_record may run while request threads use the store (it uses the store's
// own locked operations); the callers order records of one key. fill_store and replay_journals
// run on one thread, and the store may be in use meanwhile.
#pragma once

#include <cstdint>
#include <string>

#include "journal/journal_reader.h"
#include "store/session_store.h"

namespace tallowcask {

// The files kept beside a dump at `dump_path`.
std::string journal_path(const char* dump_path);       // PATH.journal: the journal
std::string next_journal_path(const char* dump_path);  // PATH.journal.next: mid-compaction
std::string lock_path(const char* dump_path);          // PATH.lock: orders writers

// Changes the store as the record says. Seals change nothing. An expiry record is applied at
// once unless *deferred_expiry is given: the latest cut-off is then kept there for one sweep
// after the last record (records after a sweep never carry stamps before its cut-off, so one
// sweep at the end removes what all of them would). Returns 0, or -1 when the store could not
// take a write (no memory).
int apply_record(SessionStore* store, const JournalRecord& record, int64_t* deferred_expiry);

// A stored key's stamp becomes `stamp` (a key not stored is left alone).
void restamp(SessionStore* store, const char* key, uint32_t length, int64_t stamp);

// Removes every session stamped before `oldest_kept`. Returns how many.
int64_t expire_before(SessionStore* store, int64_t oldest_kept);

// Where a replay stands in the chain of journal files, so that it can go on later.
struct JournalCursor {
  port::LogFile file;       // the journal file read last; closed when there is none yet
  uint64_t generation = 0;  // its header's generation; with no file, the one expected (or 0)
  int64_t offset = 0;       // the end of the last whole record read from it
  uint64_t sealed_to = 0;   // when it ended in a seal: the generation that follows it
  bool next_file = false;   // whether file was opened as PATH.journal.next
  // The file left behind at a seal, still open: its owner closes it once no other thread can
  // be looking at it (close_retired).
  port::LogFile retired;
};

// Closes the file a cursor left behind, if any.
void close_retired(JournalCursor* cursor);

enum class FollowResult {
  kUpToDate,  // every record there is has been applied
  kTorn,      // stopped before bytes that are not a whole record (in progress, or torn)
  kBehind,    // a generation was compacted away before this cursor read it: fill afresh
  kFailed,    // a file could not be read or the store could not take a record
};

struct ReplayCounts {
  int64_t records = 0;               // records applied
  int64_t skipped = 0;               // own records passed over
  uint32_t last_foreign_writer = 0;  // the latest writer other than `own_writer` met, or 0
  int64_t torn_bytes = 0;            // bytes after the last whole record when the result is kTorn
  int error = 0;                     // the system's error number when the result is kFailed
  // Damage passed over (see JournalReader): runs of bytes that are not records with a record
  // that checks after them, their bytes, and where the first began, in PATH.journal.next when
  // damaged_next (else PATH.journal); -1 when none.
  int64_t damaged_runs = 0;
  int64_t damaged_bytes = 0;
  int64_t first_damage = -1;
  bool damaged_next = false;
  int64_t deferred_expiry = INT64_MIN;  // see apply_record; used when `defer_expiry`
};

// Applies every record after the cursor, following seals into the next generation, passing
// over records whose writer is `own_writer` (0: apply all). Opens PATH.journal when the cursor
// has no file yet; kBehind when it starts another generation than the one the cursor expects.
FollowResult follow_journal(SessionStore* store, const char* dump_path, JournalCursor* cursor,
                            uint32_t own_writer, bool defer_expiry, ReplayCounts* counts);

// Keeps a copy of the journal file at `path` as it is now, "<path>.damaged-YYYYMMDDTHHMMSSZ"
// (with "-2", "-3", ... when that name is taken), written whole and synced before it gets its
// name; the file itself is left as it is. Returns the copy's name in a fresh malloc'd string,
// or null (with the system's reason in `error`).
char* keep_damaged_copy(const char* path, char* error, size_t error_size);

struct FillStats {
  int dump_result = 0;  // load_dump's result
  FollowResult journal = FollowResult::kUpToDate;
  ReplayCounts counts;
};

// Fills `store` as the module does: load_dump(dump_path), then every journal record beside it.
// The cursor (if given) is left where the replay ended, for following later; otherwise the
// files are closed. Returns 0, or -1 when the dump or a journal could not be read whole (the
// store then holds what could be).
int fill_store(SessionStore* store, const char* dump_path, FillStats* stats,
               JournalCursor* cursor = nullptr);

// The journal part of fill_store alone, on a store that already holds the dump.
int replay_journals(SessionStore* store, const char* dump_path, FillStats* stats,
                    JournalCursor* cursor = nullptr);

}  // namespace tallowcask
