// The dump file: the whole store written to one binary file and read back at start-up.
//
// save_dump writes shards 0 to 15 from snapshots taken under each shard's shared lock in turn,
// and may run while other threads use the store. load_dump fills the store through its ordinary
// locked calls; it runs at start-up, before any request is served. Messages go to standard error;
// nothing else is reported.
#pragma once

#include "store/session_store.h"

namespace tallowcask {

// Writes every stored session to `path`. Returns 0, or -1 (with a message) when the file could
// not be written; the previous file at `path` is then left as it was.
int save_dump(SessionStore* store, const char* path);

// Adds the sessions in `path` to the store. Returns 0 when the file is missing or unreadable
// (silently) or was read to its end, and -1 (with "Invalid session file\n") when a record is
// bad; the records before it stay loaded.
int load_dump(SessionStore* store, const char* path);

}  // namespace tallowcask
