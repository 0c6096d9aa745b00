/*
 * Keeps a log and a lock file on Win32 handles. A log is opened or created into a LogFile, read at
 * explicit offsets and appended to at its end; sync_log forces appended bytes to the disk. A lock
 * file's slots are single bytes, each at the offset of its slot number and locked through
 * LockFileEx, so a lock belongs to the handle that took it. Both structs keep the handle as an
 * integer, with -1 for closed.
 */
#include <windows.h>

#include <cstring>

#include "port/log_file.h"

namespace tallowcask::port {
namespace {

HANDLE handle_of(intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// Reads at any offset and appends at the end: FILE_APPEND_DATA without FILE_WRITE_DATA makes
// every write land at the end of the file, as O_APPEND does. Others may read, append, rename
// and delete while it is open, as on POSIX.
HANDLE open_handle(const char* path, DWORD disposition) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of following it to its target.
  return CreateFileA(path, GENERIC_READ | FILE_APPEND_DATA,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

int write_all(HANDLE handle, const void* bytes, size_t count) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  while (count > 0) {
    // WriteFile takes a 32-bit length, so a larger count goes out in pieces of at most 1 GiB: 2.5
    // GiB takes writes of 1, 1 and 0.5 GiB when none falls short.
    const DWORD chunk = count > 0x40000000 ? 0x40000000 : static_cast<DWORD>(count);
    DWORD written = 0;
    // A write that succeeds with zero bytes is a failure too, since retrying it might never end.
    if (!WriteFile(handle, p, chunk, &written, nullptr) || written == 0)
      return -1;
    p += written;
    count -= written;
  }
  return 0;
}

}  // namespace

// Returns 1 for a missing file or folder, so that a caller can tell it from other failures (-1);
// `file` is set only on success.
int open_log(const char* path, LogFile* file) {
  HANDLE handle = open_handle(path, OPEN_EXISTING);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 1 : -1;
  }
  file->handle = reinterpret_cast<intptr_t>(handle);
  return 0;
}

int create_log(const char* path, const void* header, size_t size, LogFile* file) {
  // CREATE_NEW fails when the name is taken, so an existing log is never overwritten; that case
  // returns 1.
  HANDLE handle = CreateFileA(path, GENERIC_READ | FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return GetLastError() == ERROR_FILE_EXISTS ? 1 : -1;
  // The header is flushed before success is reported. On failure the new file is deleted, so that
  // a partial header does not keep the name.
  if (write_all(handle, header, size) != 0 || !FlushFileBuffers(handle)) {
    CloseHandle(handle);
    DeleteFileA(path);
    return -1;
  }
  file->handle = reinterpret_cast<intptr_t>(handle);
  return 0;
}

int64_t log_size(const LogFile& file) {
  LARGE_INTEGER size;
  return GetFileSizeEx(handle_of(file.handle), &size) ? static_cast<int64_t>(size.QuadPart) : -1;
}

// Returns the bytes read, fewer than `count` when the file ends first and 0 at or past its end; an
// error gives -1 even after some bytes were read.
int64_t read_log_at(const LogFile& file, int64_t offset, void* into, size_t count) {
  auto* p = static_cast<unsigned char*>(into);
  size_t done = 0;
  while (done < count) {
    OVERLAPPED at;
    std::memset(&at, 0, sizeof at);
    const uint64_t position = static_cast<uint64_t>(offset) + done;
    // The 64-bit position is split over two fields: 0x100000010 gives Offset 0x10 and OffsetHigh
    // 1.
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    const size_t left = count - done;
    const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD got = 0;
    if (!ReadFile(handle_of(file.handle), p + done, chunk, &got, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF)
        break;
      return -1;
    }
    if (got == 0)
      break;
    done += got;
  }
  return static_cast<int64_t>(done);
}

int append_log(const LogFile& file, const void* bytes, size_t count) {
  return write_all(handle_of(file.handle), bytes, count);
}

int truncate_log(const LogFile& file, int64_t size) {
  FILE_END_OF_FILE_INFO info;
  info.EndOfFile.QuadPart = size;
  return SetFileInformationByHandle(handle_of(file.handle), FileEndOfFileInfo, &info, sizeof info)
             ? 0
             : -1;
}

int sync_log(const LogFile& file) {
  return FlushFileBuffers(handle_of(file.handle)) ? 0 : -1;
}

void close_log(LogFile* file) {
  if (file->handle != -1)
    CloseHandle(handle_of(file->handle));
  // The reset to -1 makes a second close do nothing.
  file->handle = -1;
}

int rename_log(const char* from, const char* to) {
  return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : -1;
}

int remove_log(const char* path) {
  if (DeleteFileA(path))
    return 0;
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : -1;
}

bool path_exists(const char* path) {
  return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

int64_t size_at(const char* path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
    return -1;
  return static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) |
                              data.nFileSizeLow);
}

// Windows keeps a name while any process holds the file open, so an open journal cannot be
// replaced under its name; what can happen is its removal. File indexes are not relied on.
bool same_log(const LogFile& file, const char* path) {
  return file.handle != -1 && GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

// With `create`, an existing file is opened with its contents kept; without it, a missing file
// returns 1.
int open_lock_file(const char* path, LockFile* file, bool create) {
  HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return !create && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) ? 1 : -1;
  }
  file->handle = reinterpret_cast<intptr_t>(handle);
  return 0;
}

void close_lock_file(LockFile* file) {
  if (file->handle != -1)
    CloseHandle(handle_of(file->handle));
  file->handle = -1;
}

// Returns 0 when the lock is taken, 1 when `wait` is false and a conflicting lock is in the way,
// and -1 on other failures. With `wait` the call blocks until the byte can be locked.
int lock_slot(const LockFile& file, int64_t slot, LockMode mode, bool wait) {
  OVERLAPPED at;
  std::memset(&at, 0, sizeof at);
  at.Offset = static_cast<DWORD>(slot);
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(slot) >> 32);
  DWORD flags = mode == LockMode::kExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0;
  if (!wait)
    flags |= LOCKFILE_FAIL_IMMEDIATELY;
  if (LockFileEx(handle_of(file.handle), flags, 0, 1, 0, &at))
    return 0;
  return !wait && GetLastError() == ERROR_LOCK_VIOLATION ? 1 : -1;
}

namespace {

OVERLAPPED at_offset(int64_t offset) {
  OVERLAPPED at;
  std::memset(&at, 0, sizeof at);
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return at;
}

// 1 when another handle holds an exclusive lock on a byte of [first, first + count), else 0 (or
// -1). A shared lock tried and let go at once: two lookers never see each other's try.
int other_exclusive(HANDLE handle, int64_t first, int64_t count) {
  if (count <= 0)
    return 0;
  OVERLAPPED at = at_offset(first);
  const DWORD low = static_cast<DWORD>(count);
  const DWORD high = static_cast<DWORD>(static_cast<uint64_t>(count) >> 32);
  if (!LockFileEx(handle, LOCKFILE_FAIL_IMMEDIATELY, 0, low, high, &at))
    return GetLastError() == ERROR_LOCK_VIOLATION ? 1 : -1;
  // LockFileEx may have written status into `at`, so the unlock gets a fresh one for the same
  // range.
  at = at_offset(first);
  UnlockFileEx(handle, 0, low, high, &at);
  return 0;
}

}  // namespace

int unlock_slot(const LockFile& file, int64_t slot) {
  OVERLAPPED at = at_offset(slot);
  return UnlockFileEx(handle_of(file.handle), 0, 1, 0, &at) ? 0 : -1;
}

// Tries the slots in ascending order without waiting and keeps the first exclusive lock it gets.
// -1 means that no slot was free or that a try failed.
int64_t lock_free_slot(const LockFile& file, int64_t first, int64_t count) {
  for (int64_t slot = first; slot < first + count; ++slot) {
    const int rc = lock_slot(file, slot, LockMode::kExclusive, false);
    if (rc == 0)
      return slot;
    if (rc < 0)
      return -1;
  }
  return -1;
}

// Windows has no question for who holds a lock: try the bytes on both sides of this handle's
// own (a handle's lock blocks its own tries too).
int others_hold(const LockFile& file, int64_t first, int64_t count, int64_t own) {
  HANDLE handle = handle_of(file.handle);
  if (own < first || own >= first + count)
    return other_exclusive(handle, first, count);
  // With first 10, count 5 and own 12, this tries bytes 10 and 11, and the last call tries 13 and
  // 14. When own is at an edge, that side has count 0 and is skipped.
  const int below = other_exclusive(handle, first, own - first);
  if (below != 0)
    return below;
  return other_exclusive(handle, own + 1, first + count - own - 1);
}

}  // namespace tallowcask::port
