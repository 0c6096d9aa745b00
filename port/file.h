// File helpers for the dump: a private temporary file written beside its destination and moved
// over it once complete, and binary reading with a 64-bit file size.
//
// Every stream is binary: bytes go to and come from the disk unchanged on every platform. All
// calls return 0 or -1 (or null) and never throw. They keep no state of their own and are safe
// from any thread; a stream and a TempFile belong to the thread using them.
#pragma once

#include <cstdint>
#include <cstdio>

namespace tallowcask::port {

// A new file under a name of its own in the destination's directory, open for binary writing.
struct TempFile {
  std::FILE* stream;  // null once closed
  char* path;         // the temporary file's name; owned, freed by release_temp_path
};

// Creates an empty file that only its owner may read or write (0600 on POSIX, a protected
// owner-only access list on Windows), in the same directory as `destination`, under a name that
// no other file has. Returns 0, or -1 with nothing created.
int create_temp_beside(const char* destination, TempFile* file);

// Frees the name held by `file`; the file itself is left alone.
void release_temp_path(TempFile* file);

// Hands everything buffered in the stream to the system. Returns 0, or -1 when a write failed.
int flush_stream(std::FILE* stream);

// Asks the system to put a flushed stream's file on the disk. Returns 0, or -1.
int sync_stream(std::FILE* stream);

// Closes the stream whatever happens; returns -1 when the close reported an error.
int close_stream(std::FILE* stream);

// Moves `from` over `to` in one step: a reader of `to` sees the old file or the new one, never a
// mix. Returns 0, or -1 with both left as they were.
int replace_file(const char* from, const char* to);

// Makes a completed replace_file of `path` durable where the platform needs the directory
// synced for that. Returns 0, also where the platform cannot sync a directory; -1 when the
// system reported an error writing it.
int sync_directory_of(const char* path);

// Removes the file at `path`. Returns 0, or -1.
int remove_file(const char* path);

// Opens `path` for binary reading; null when it cannot be opened.
std::FILE* open_for_reading(const char* path);

// The size in bytes of the file open in `stream`, or -1 when it cannot be told.
int64_t file_size(std::FILE* stream);

}  // namespace tallowcask::port
