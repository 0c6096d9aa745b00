// File helpers for the dump: descriptors that never follow a link, never block and never leak
// into a child process; a private temporary file written beside its destination and moved over
// it once complete; a check of who may have written a file before it is trusted.
//
// All calls return 0 or -1 (or kNoFile) and never throw. On -1 the system's own error is kept
// for describe_error() on the same thread until the next file call. They keep no state of their
// own (the test seam in port/file_faults.h aside) and are safe from any thread; a handle and a
// TempFile belong to the thread using them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tallowcask::port {

// An open file: a descriptor on POSIX, a HANDLE on Windows.
using FileHandle = intptr_t;
inline constexpr FileHandle kNoFile = -1;

// Why open_trusted() did not hand out a handle.
enum class OpenRefusal {
  kNone,          // opened
  kMissing,       // nothing at the path
  kLink,          // a symbolic link (or another reparse point): never followed
  kNotRegular,    // a directory, FIFO, device or socket
  kForeignOwner,  // owned by someone other than this process's user and root
  kOthersWrite,   // group or others may write it
  kSystemError,   // the system refused (permissions, I/O): see describe_error()
};

// Opens `path` for reading without following a link and without blocking (a FIFO or device
// never stalls the caller), close-on-exec, and hands out the handle only for a regular file
// owned by this process's user or root that nobody else may write (where the platform has
// owners and modes). *owner receives the file's owner where known (-1 otherwise).
FileHandle open_trusted(const char* path, OpenRefusal* refusal, int64_t* owner);

// How open_kept() opens a file kept beside the dump.
enum class KeptAccess {
  kRead,       // reading only
  kReadWrite,  // reading and writing at any offset (the lock file)
  kAppend,     // reading, and writing at the end only (the journal)
};

// The one rule for every file kept beside the dump (PATH.lock, PATH.journal, PATH.journal.next,
// PATH.sum, PATH.store, the temporaries): opened without following a link and without blocking
// (a FIFO or device never stalls the caller), close-on-exec, and handed out only when it is a
// regular file of this process's user (or root) that neither group nor others may write, where
// the platform has owners and modes. With `create`, a missing file is made owner-only (0600).
// Returns the handle, or kNoFile with *refusal saying why (kMissing only without `create`) and
// *owner the file's owner where known (-1 otherwise).
FileHandle open_kept(const char* path, KeptAccess access, bool create, OpenRefusal* refusal,
                     int64_t* owner);

// Which of open_kept()'s rules the file at `path` breaks, looked at without opening it: kNone
// when it keeps them, kMissing when nothing is there, kSystemError when it cannot be looked at.
// *owner as open_kept() sets it.
OpenRefusal inspect_kept(const char* path, int64_t* owner);

// Moves what stands at `path` out of the way when it belongs to this process's user (a file a
// crash or an operator left there that breaks open_kept()'s rules: a folder, a FIFO, a link, a
// file with the wrong mode), to "<path>.in-the-way-<unix seconds>[-n]", a name nothing has yet,
// so that the file can be made afresh and nothing of it is lost. The new name goes to `aside`
// (NUL-terminated within `size`). Returns 0, or -1 when it is someone else's or cannot be moved.
int set_aside(const char* path, char* aside, size_t size);

// A `tallowcask:` sentence's middle for a file open_kept() refused: what stands at `path` and
// what to do about it ("... is a symbolic link, which is never followed: remove it"), into
// `buffer` (NUL-terminated within `size`); returns it. Looks at the path again, so it describes
// what is there now.
const char* describe_refusal(const char* path, OpenRefusal refusal, int64_t owner, char* buffer,
                             size_t size);

// Opens `path` for reading when it is a regular file, following links (an operator's tools
// read the file they are pointed at), without blocking and close-on-exec. *refusal says why
// not: kMissing, kNotRegular or kSystemError.
FileHandle open_regular(const char* path, OpenRefusal* refusal);

// The user id this process runs as (-1 where the platform has none).
int64_t process_user();

// The size in bytes of the open file, or -1.
int64_t file_size(FileHandle file);

// Reads up to `count` bytes: the number read (0 at the end of the file), or -1.
int64_t read_some(FileHandle file, void* into, size_t count);

// Tells the system the file will be read once, front to back (a hint; no result).
void advise_sequential(FileHandle file);

// Closes the handle; -1 when the close reported an error (the handle is gone either way).
int close_file(FileHandle file);

// A new file under a name of its own in the destination's directory, open for writing.
struct TempFile {
  FileHandle file = kNoFile;  // kNoFile once closed
  char* path = nullptr;       // the temporary file's name; owned, freed by release_temp_path
};

// Creates an empty file that only its owner may read or write (0600 on POSIX, a protected
// owner-only access list on Windows) named "<destination>.tmp-<unique>", close-on-exec. While it
// stays open it is held so that remove_stale_temps() in any process leaves it alone (an
// exclusive flock on POSIX, a share mode of none on Windows). Returns 0, or -1 with nothing
// created.
int create_temp_beside(const char* destination, TempFile* file);

// Frees the name held by `file`; the file itself is left alone.
void release_temp_path(TempFile* file);

// Removes every "<destination>.tmp-<unique>" that create_temp_beside left behind (a crash or a
// kill during a save): regular files of this process's user that no live writer holds.
// Returns how many it removed.
int remove_stale_temps(const char* destination);

// Writes up to `count` bytes: the number written (at least 1), or -1. A short count is not an
// error; the caller writes the rest.
int64_t write_some(FileHandle file, const void* bytes, size_t count);

// Asks the system to put the file's written bytes on the disk. Returns 0, or -1.
int sync_file(FileHandle file);

// Asks the system to start writing `length` bytes from `offset` of the file to the disk now,
// without waiting for them, so that a long write keeps the disk busy while it goes on and the
// final sync_file() finds little left to do. A hint: no result, and nothing where the platform
// has no such call (the final sync_file() is what makes the bytes durable either way).
void start_writeback(FileHandle file, uint64_t offset, uint64_t length);

// What stands at a path, without following a link.
enum class PathKind { kMissing, kRegular, kOther, kUnknown };
PathKind path_kind(const char* path);

// Moves `from` over `to` in one step: a reader of `to` sees the old file or the new one, never a
// mix. Returns 0, or -1 with both left as they were. Callers check path_kind(to) first: a move
// replaces whatever has the name, device nodes included.
int replace_file(const char* from, const char* to);

// Moves `from` to `to` only when nothing has that name yet. Returns 0, or -1.
int move_aside(const char* from, const char* to);

// Makes a completed replace_file or remove_file in the directory of `path` durable where the
// platform needs the directory synced for that. Returns 0, also where the platform cannot sync
// a directory; -1 when the system reported an error writing it.
int sync_directory_of(const char* path);

// Removes the file at `path`. Returns 0, or -1 (also when there was none).
int remove_file(const char* path);

// `path` made absolute against the current directory, in a fresh malloc'd string (null when
// out of memory or the current directory cannot be told). An absolute path comes back as it is.
char* absolute_path(const char* path);

// The symbolic name of the last failed file call's error on this thread ("ENOSPC", "EIO"), for
// messages an operator searches for; "" where the platform or the error has none known here.
const char* error_name();

// Whether the folder that holds `path` is gone (it, or a part of the way to it, does not exist):
// a save folder removed while serving.
bool folder_gone(const char* path);

// The system's text for the last failed file call on this thread, into `buffer`; returns it.
const char* describe_error(char* buffer, size_t size);

}  // namespace tallowcask::port
