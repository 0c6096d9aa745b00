#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "port/file.h"
#include "port/log_file.h"
#include "port/message.h"
#include "port/posix/byte_range_posix.h"
#include "port/posix/write_all_posix.h"

namespace tallowcask::port {
namespace {

int descriptor(const LogFile& file) {
  return static_cast<int>(file.handle);
}

}  // namespace

int open_log(const char* path, LogFile* file) {
  OpenRefusal refusal;
  int64_t owner;
  // Only a regular file of this process's user (or root) that nobody else may write: a journal
  // anyone else could have written would let them plant sessions.
  const FileHandle fd = open_kept(path, KeptAccess::kAppend, false, &refusal, &owner);
  if (fd == kNoFile)
    return refusal == OpenRefusal::kMissing ? 1 : -1;
  file->handle = fd;
  return 0;
}

// The header goes to a private temporary name first and is linked in only when complete, so
// that no reader ever meets a log without its whole header.
int create_log(const char* path, const void* header, size_t size, LogFile* file) {
  const size_t length = std::strlen(path);
  static constexpr char kSuffix[] = ".new-XXXXXX";
  char* temp = static_cast<char*>(std::malloc(length + sizeof(kSuffix)));
  if (temp == nullptr)
    return -1;
  std::memcpy(temp, path, length);
  std::memcpy(temp + length, kSuffix, sizeof(kSuffix));
  const int fd = mkostemp(temp, O_CLOEXEC);
  if (fd < 0) {
    std::free(temp);
    return -1;
  }
  int rc = write_all(fd, header, size) == 0 && fsync(fd) == 0 ? 0 : -1;
  if (rc == 0 && link(temp, path) != 0)
    rc = errno == EEXIST ? 1 : -1;
  unlink(temp);
  std::free(temp);
  close(fd);
  if (rc != 0)
    return rc;
  if (sync_directory_of(path) != 0)
    return -1;
  return open_log(path, file) == 0 ? 0 : -1;
}

int64_t log_size(const LogFile& file) {
  struct stat st;
  return fstat(descriptor(file), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

int64_t read_log_at(const LogFile& file, int64_t offset, void* into, size_t count) {
  auto* p = static_cast<unsigned char*>(into);
  size_t done = 0;
  while (done < count) {
    const ssize_t n =
        pread(descriptor(file), p + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    if (n == 0)
      break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int append_log(const LogFile& file, const void* bytes, size_t count) {
  return write_all(descriptor(file), bytes, count);
}

int truncate_log(const LogFile& file, int64_t size) {
  return ftruncate(descriptor(file), static_cast<off_t>(size)) == 0 ? 0 : -1;
}

int sync_log(const LogFile& file) {
  return fdatasync(descriptor(file)) == 0 ? 0 : -1;
}

void close_log(LogFile* file) {
  if (file->handle != -1)
    close(descriptor(*file));
  file->handle = -1;
}

int rename_log(const char* from, const char* to) {
  if (rename(from, to) != 0)
    return -1;
  return sync_directory_of(to);
}

int remove_log(const char* path) {
  if (unlink(path) == 0 || errno == ENOENT)
    return 0;
  if (errno != EISDIR && errno != EPERM)
    return -1;
  // A folder (or anything unlink cannot take) of this user's own at the name: kept, moved aside.
  char aside[4096];
  if (set_aside(path, aside, sizeof aside) != 0)
    return -1;
  print_message("tallowcask: %s was in the way (not a journal); it is kept as %s\n", path, aside);
  return 0;
}

bool path_exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

int64_t size_at(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
}

bool same_log(const LogFile& file, const char* path) {
  struct stat open_one;
  struct stat named;
  return fstat(descriptor(file), &open_one) == 0 && lstat(path, &named) == 0 &&
         open_one.st_dev == named.st_dev && open_one.st_ino == named.st_ino;
}

int open_lock_file(const char* path, LockFile* file, bool create) {
  OpenRefusal refusal;
  int64_t owner;
  // Held to the journal's rule: a lock file another user may open could have its bytes held by
  // them, stalling every write.
  FileHandle fd = open_kept(path, KeptAccess::kReadWrite, create, &refusal, &owner);
  if (fd == kNoFile && create && refusal != OpenRefusal::kMissing &&
      refusal != OpenRefusal::kSystemError && owner == static_cast<int64_t>(geteuid())) {
    // Something of this user's own in the way (left by a crash or by hand): a lock file holds
    // nothing worth keeping, but what is there is moved aside, not removed.
    char aside[4096];
    if (set_aside(path, aside, sizeof aside) == 0) {
      print_message(
          "tallowcask: %s was not a lock file this server can trust; it is kept as %s "
          "and a new one is made\n",
          path, aside);
      fd = open_kept(path, KeptAccess::kReadWrite, create, &refusal, &owner);
    }
  }
  if (fd == kNoFile)
    return !create && refusal == OpenRefusal::kMissing ? 1 : -1;
  file->handle = fd;
  return 0;
}

void close_lock_file(LockFile* file) {
  if (file->handle != -1)
    close(static_cast<int>(file->handle));
  file->handle = -1;
}

// Open-file-description locks where the system has them: held per open file, so that threads
// and LockFiles of one process exclude each other, and never dropped by an unrelated close().
#if defined(F_OFD_SETLK)
constexpr int kSetLock = F_OFD_SETLK;
constexpr int kSetLockWait = F_OFD_SETLKW;
constexpr int kGetLock = F_OFD_GETLK;
#else
constexpr int kSetLock = F_SETLK;
constexpr int kSetLockWait = F_SETLKW;
constexpr int kGetLock = F_GETLK;
#endif

namespace {

int set_lock(const LockFile& file, int64_t slot, short type, bool wait) {
  struct flock lock = byte_range(type, slot);
  for (;;) {
    if (fcntl(static_cast<int>(file.handle), wait ? kSetLockWait : kSetLock, &lock) == 0)
      return 0;
    if (errno == EINTR)
      continue;
    return !wait && (errno == EAGAIN || errno == EACCES) ? 1 : -1;
  }
}

}  // namespace

int lock_slot(const LockFile& file, int64_t slot, LockMode mode, bool wait) {
  return set_lock(file, slot, mode == LockMode::kShared ? F_RDLCK : F_WRLCK, wait);
}

int unlock_slot(const LockFile& file, int64_t slot) {
  return set_lock(file, slot, F_UNLCK, false);
}

int64_t lock_free_slot(const LockFile& file, int64_t first, int64_t count) {
  for (int64_t slot = first; slot < first + count; ++slot) {
    const int rc = set_lock(file, slot, F_WRLCK, false);
    if (rc == 0)
      return slot;
    if (rc < 0)
      return -1;
  }
  return -1;
}

// Asks for the first lock another holder has in the range that a write lock would meet; a
// holder's own locks never conflict with it, so `own` needs no gap.
int others_hold(const LockFile& file, int64_t first, int64_t count, int64_t /*own*/) {
  struct flock probe = byte_range(F_WRLCK, first, count);
  if (fcntl(static_cast<int>(file.handle), kGetLock, &probe) != 0)
    return -1;
  return probe.l_type == F_UNLCK ? 0 : 1;
}

}  // namespace tallowcask::port
