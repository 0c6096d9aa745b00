// A dump that start-up could not take whole (damaged, unreadable, or not to be trusted) is never
// written over: it is moved aside under a name that says so, "<path>.<why>-<UTC time>", with its
// companion beside it, and the next save writes a new dump at the path. Where it cannot be
// moved, saving to the path is refused until the file is gone from it, so that an operator can
// still recover what the process could not read.
//
// Thread rules: any thread; the refusals are kept behind one mutex.
#pragma once

namespace tallowcask {

// Moves `path` (and "<path>.sum" if there is one) aside to "<path>.<why>-YYYYMMDDTHHMMSSZ"
// (with "-2", "-3", ... when that name is taken). Returns the new name in a fresh malloc'd
// string, or null when the file could not be moved; then saving to `path` is refused and
// *error holds the system's reason.
char* keep_aside(const char* path, const char* why, char* error, unsigned error_size);

// Refuses every save to `path` while something stands there.
void refuse_saving(const char* path);

// Whether a save to `path` is refused. A refusal ends once nothing stands at the path.
bool saving_refused(const char* path);

}  // namespace tallowcask
