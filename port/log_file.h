// Files that several processes append to and read at once (the journal), and the lock file
// that orders them: a LogFile is appended to in whole writes and read at any offset; a
// LockFile holds independent shared or exclusive locks on single bytes, one per purpose.
//
// Locks belong to the open file (not to the thread or the process): two LockFiles opened in one
// process exclude each other like two processes do, and a child of fork() must open its own.
// All calls return 0 or -1 (or the stated count), never throw, and keep no state of their own;
// a handle may be used from several threads at once (reads and appends carry their own offset).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tallowcask::port {

struct LogFile {
  intptr_t handle = -1;  // a descriptor on POSIX, a HANDLE on Windows; -1 when not open
};

inline bool is_open(const LogFile& file) {
  return file.handle != -1;
}

// Opens an existing log for reading and appending through open_kept() (port/file.h): without
// following a link, close-on-exec, without blocking on a FIFO, and only a regular file owned by
// this process's user (or root) that neither group nor others may write (where the platform
// has owners and modes); any other is refused with EPERM. Returns 0, 1 when nothing is at
// `path`, or -1.
int open_log(const char* path, LogFile* file);

// Creates a new log at `path` holding `header`, made durable (file and directory) before it
// is handed out open for reading and appending, owner-only (0600). Returns 0, 1 when something
// already has that name (nothing is changed), or -1.
int create_log(const char* path, const void* header, size_t size, LogFile* file);

// The log's size in bytes, or -1.
int64_t log_size(const LogFile& file);

// Reads up to `count` bytes at `offset`: the number read (fewer only at the end), or -1.
int64_t read_log_at(const LogFile& file, int64_t offset, void* into, size_t count);

// Appends all `count` bytes at the end of the log, in one system write where the system
// allows, so that appends from several processes never interleave. Returns 0, or -1.
int append_log(const LogFile& file, const void* bytes, size_t count);

// Cuts the log to `size` bytes. Returns 0, or -1.
int truncate_log(const LogFile& file, int64_t size);

// Puts the log's written bytes on the disk. Returns 0, or -1.
int sync_log(const LogFile& file);

// Closes the log (if open) and marks it closed.
void close_log(LogFile* file);

// Moves `from` over `to` in one step and makes the move durable. Returns 0, or -1.
int rename_log(const char* from, const char* to);

// Removes the file at `path`, if any; something of this user's own that cannot be removed as a
// file (a folder) is moved aside instead (set_aside, said with a `tallowcask:` line). Returns 0,
// or -1.
int remove_log(const char* path);

// Whether something is at `path` (a link counts; it is not followed).
bool path_exists(const char* path);

// The size of the file at `path` (links not followed), or -1.
int64_t size_at(const char* path);

// Whether `path` names the very file open in `file` (same device and file number; on Windows,
// which keeps the name of an open file, whether the name is still there).
bool same_log(const LogFile& file, const char* path);

struct LockFile {
  intptr_t handle = -1;
};

// Opens the lock file at `path`, creating it (owner-only) when `create`, held to the rule of
// open_kept() (port/file.h): a lock file anyone else may open could have its bytes held by
// them. With `create`, something of this user's own in the way (a folder, a FIFO, a link, a
// file others may write) is moved aside (set_aside, said with a `tallowcask:` line) and a new
// one made. Returns 0, 1 when nothing is at `path` (only without `create`), or -1.
int open_lock_file(const char* path, LockFile* file, bool create = true);
void close_lock_file(LockFile* file);

enum class LockMode { kShared, kExclusive };

// Takes the lock on byte `slot` in `mode`, waiting for it when `wait`. Returns 0 when held,
// 1 when another holder has it (only without `wait`), or -1.
int lock_slot(const LockFile& file, int64_t slot, LockMode mode, bool wait);
int unlock_slot(const LockFile& file, int64_t slot);

// A range of bytes, one per holder, as a sign of who is alive: each holder keeps the exclusive
// lock on one byte for as long as it lives, and looks whether any other byte is held. The
// system drops a lock when its file is closed or its process dies, so a killed holder never
// looks alive.
//
// Takes, without waiting, the exclusive lock on the first byte of [first, first + count) that
// no other holder has. Returns that byte, or -1 when every one is held (or the system failed).
int64_t lock_free_slot(const LockFile& file, int64_t first, int64_t count);

// Whether a holder other than `file` has a lock on any byte of [first, first + count), where
// `file` holds at most byte `own` of them (-1: none). One system call on POSIX, two tries and
// releases of the bytes around `own` on Windows. Returns 1, 0, or -1.
int others_hold(const LockFile& file, int64_t first, int64_t count, int64_t own);

}  // namespace tallowcask::port
