// The dump file: the whole store written to one binary file (dump/dump_format.h) with a
// companion (dump/dump_sum.h), and read back at start-up.
//
// save_dump may run while other threads use the store: it holds each shard's lock shared only
// while it takes a reference on that shard's records (a snapshot), and writes them after
// unlocking. load_dump fills the store through its ordinary locked calls; it runs at start-up,
// before any request is served. Messages go to standard error; nothing else is
// reported.
//
// The path is used as given. A host resolves the configured path once, at start-up, with
// resolve_save_path(), and hands the result to both calls, so that a script's chdir() cannot
// make load and save use two different files.
#pragma once

#include "store/session_store.h"

namespace tallowcask {

// Writes every stored session to `path`, then its companion to "<path>.sum". Returns 0, or -1
// (with "Unable to save session data (STEP failed for PATH)\n" and a `tallowcask:` line with the
// system's reason) when the dump could not be written; the previous file at `path` is then left
// as it was. A save never replaces what is not a regular file, nor a dump that start-up kept
// because it could not be read whole and could not move aside.
int save_dump(SessionStore* store, const char* path);

// Where a dump's sessions come from: snapshot_shard fills `out` with the records of one shard,
// each with a reference held for the writer (SessionStore::snapshot_shard's contract), and
// returns 0, or -1 when it could not. Lets a dump be written from a store other than a
// SessionStore (the shared store of several processes).
struct DumpSource {
  int (*snapshot_shard)(void* context, int32_t shard, ShardSnapshot* out);
  void* context;
};

// save_dump from any source of sessions.
int save_dump_from(const DumpSource& source, const char* path);

// Adds the sessions in `path` to the store. Returns 0 when the file is missing (silently), was
// refused or unreadable (with a `tallowcask:` line), or was read to its end and matches its
// companion; -1 when a record is bad ("Invalid session file\n" and a `tallowcask:` line with
// the offset and the reason) or the file does not match its companion. The records before a
// bad one stay loaded; a file not loaded whole is kept aside (dump/kept_dump.h).
int load_dump(SessionStore* store, const char* path);

// load_dump with `inserters` threads storing the records, besides one that reads the file ahead
// (dump/load_pipeline.h); 0 loads on the calling thread alone. load_dump picks the number from
// the machine's threads; tests and benchmarks pick their own.
int load_dump_with(SessionStore* store, const char* path, int inserters);

// The configured path made absolute against the current directory, in a fresh malloc'd string
// (free it with free()); null for a null or empty path, or when the directory cannot be told.
char* resolve_save_path(const char* configured);

// Removes what saves killed part-way left beside `path` (its temporary files, and those of its
// companion), never a file a live save is writing. load_dump and save_dump call it.
void remove_stale_dump_temps(const char* path);

}  // namespace tallowcask
