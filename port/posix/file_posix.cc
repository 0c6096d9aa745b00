/*
 * Opens, checks, writes, syncs and replaces files with plain POSIX calls, reporting failure
 * through return values and errno. A durable replacement needs create_temp_beside, write_some,
 * sync_file, replace_file and sync_directory_of in that order: the bytes must be on disk before
 * the name leads to them, and the rename lasts only once the directory is synced. The flock on the
 * temporary file works between processes: while its descriptor is open, remove_stale_temps leaves
 * the file alone. open_kept and inspect_kept apply one rule on type, owner and mode, the first to
 * an open descriptor, the second to a name.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "port/file.h"
#include "port/file_faults.h"

namespace tallowcask::port {
namespace {

// mkostemp replaces the X's and creates the file with mode 0600.
constexpr char kTempSuffix[] = ".tmp-XXXXXX";
// Counted without the NUL: 11 characters, of which mkostemp replaces the last 6, so a temporary
// name is recognised by the 5 of ".tmp-".
constexpr size_t kTempSuffixLength = sizeof(kTempSuffix) - 1;
constexpr size_t kTempUniqueLength = 6;

// The directory part of `path` ("." when it has none), in a fresh malloc'd string.
char* directory_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr)
    return strdup(".");
  // A slash at index 0 is itself the directory: "/a" gives "/" (length 1), while "data/a" gives
  // "data" (length 4). The caller frees the result.
  const size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
  return strndup(path, length);
}

// The directory part of `path`, opened for reading; -1 when that cannot be done.
int open_directory_of(const char* path) {
  char* directory = directory_of(path);
  if (directory == nullptr)
    return -1;
  const int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  free(directory);
  return fd;
}

const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

int fd_of(FileHandle file) {
  return static_cast<int>(file);
}

// Keeps errno across cleanup calls that may change it.
struct KeepErrno {
  // Saved at construction, so the object has to be declared before the first call that may change
  // errno.
  int saved = errno;
  ~KeepErrno() { errno = saved; }
};

// Whether `fd` (just opened) still is the file named `path`: a cleaner in another process may
// have removed the name between its creation and our lock.
bool still_named(int fd, const char* path) {
  struct stat opened {};
  struct stat named {};
  // Device and inode number together identify a file; lstat keeps a link at the name from passing
  // for the file it leads to.
  return fstat(fd, &opened) == 0 && lstat(path, &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

int sync_fd(int fd) {
  int rc;
  do {
    rc = fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

// The file is opened first and then judged through its descriptor, so what was checked is what the
// caller gets, even if the name changes meanwhile. *owner stays -1 when no owner could be read.
FileHandle open_kept(const char* path, KeptAccess access, bool create, OpenRefusal* refusal,
                     int64_t* owner) {
  *owner = -1;
  // O_NOFOLLOW covers only the last part of the path, where a link makes the open fail with ELOOP;
  // links among the folders before it are followed.
  int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  flags |= access == KeptAccess::kRead     ? O_RDONLY
           : access == KeptAccess::kAppend ? O_RDWR | O_APPEND
                                           : O_RDWR;
  if (create)
    flags |= O_CREAT;
  const int fd = open(path, flags, 0600);
  if (fd < 0) {
    // A path through something that is not a directory names nothing, as a missing one does.
    if (errno == ENOENT || errno == ENOTDIR) {
      *refusal = OpenRefusal::kMissing;
    } else if (errno == ELOOP) {
      const KeepErrno keep;
      struct stat status {};
      if (lstat(path, &status) == 0)
        *owner = status.st_uid;
      *refusal = OpenRefusal::kLink;
    } else {
      const KeepErrno keep;
      struct stat status {};
      // A name we cannot open may still tell what it is, so that a socket or a folder is not
      // called unreadable.
      const bool known = lstat(path, &status) == 0;
      if (known)
        *owner = status.st_uid;
      *refusal =
          known && !S_ISREG(status.st_mode) ? OpenRefusal::kNotRegular : OpenRefusal::kSystemError;
    }
    return kNoFile;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    const KeepErrno keep;
    close(fd);
    *refusal = OpenRefusal::kSystemError;
    return kNoFile;
  }
  *owner = status.st_uid;
  // The first rule broken names the refusal, so another user's FIFO is kNotRegular, not
  // kForeignOwner. Of the modes, 0644 passes and 0620 is refused for its group write bit.
  if (!S_ISREG(status.st_mode))
    *refusal = OpenRefusal::kNotRegular;
  else if (status.st_uid != geteuid() && status.st_uid != 0)
    *refusal = OpenRefusal::kForeignOwner;
  else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    *refusal = OpenRefusal::kOthersWrite;
  else
    *refusal = OpenRefusal::kNone;
  if (*refusal != OpenRefusal::kNone) {
    close(fd);
    // Set after close(), which may change errno itself; no system call failed here, so the refusal
    // needs an errno of its own.
    errno = EPERM;
    return kNoFile;
  }
  return fd;
}

// Applies open_kept's rule without opening, so it can also judge a file this process may not open.
// The answer holds for the moment of the lstat only.
OpenRefusal inspect_kept(const char* path, int64_t* owner) {
  *owner = -1;
  struct stat status {};
  if (lstat(path, &status) != 0)
    return errno == ENOENT || errno == ENOTDIR ? OpenRefusal::kMissing : OpenRefusal::kSystemError;
  *owner = status.st_uid;
  if (S_ISLNK(status.st_mode))
    return OpenRefusal::kLink;
  if (!S_ISREG(status.st_mode))
    return OpenRefusal::kNotRegular;
  if (status.st_uid != geteuid() && status.st_uid != 0)
    return OpenRefusal::kForeignOwner;
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return OpenRefusal::kOthersWrite;
  return OpenRefusal::kNone;
}

int set_aside(const char* path, char* aside, size_t size) {
  struct stat status {};
  if (lstat(path, &status) != 0)
    return -1;
  // Stricter than open_kept: something of root's is refused too, unless this process runs as root.
  if (status.st_uid != geteuid()) {
    errno = EPERM;
    return -1;
  }
  const long long now = static_cast<long long>(time(nullptr));
  // At time 1000, "a.lock" becomes "a.lock.in-the-way-1000", or, where that is taken, the same
  // with "-1" up to "-99" added; after 100 tries it fails with EEXIST.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (attempt == 0)
      std::snprintf(aside, size, "%s.in-the-way-%lld", path, now);
    else
      std::snprintf(aside, size, "%s.in-the-way-%lld-%d", path, now, attempt);
    struct stat taken {};
    // lstat also finds a dangling link, which the rename would otherwise replace.
    if (lstat(aside, &taken) == 0)
      continue;
    // rename() moves folders and links as well as files; the name was free a moment ago, and
    // only this user may create names in the folder.
    return std::rename(path, aside) == 0 ? 0 : -1;
  }
  errno = EEXIST;
  return -1;
}

const char* describe_refusal(const char* path, OpenRefusal refusal, int64_t owner, char* buffer,
                             size_t size) {
  // Looked up again for the wording only: the refusal is already decided, and the name may have
  // changed since.
  struct stat status {};
  const bool known = lstat(path, &status) == 0;
  const char* what = "not a regular file";
  if (known && S_ISDIR(status.st_mode))
    what = "a folder";
  else if (known && S_ISFIFO(status.st_mode))
    what = "a FIFO";
  else if (known && S_ISSOCK(status.st_mode))
    what = "a socket";
  else if (known && (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)))
    what = "a device";
  switch (refusal) {
    case OpenRefusal::kLink:
      std::snprintf(buffer, size,
                    "%s is a symbolic link, which is never followed: remove it (the file is "
                    "made afresh there)",
                    path);
      break;
    case OpenRefusal::kNotRegular:
      std::snprintf(buffer, size, "%s is %s, not a regular file: remove it or move it away", path,
                    what);
      break;
    case OpenRefusal::kForeignOwner:
      std::snprintf(buffer, size,
                    "%s belongs to user %lld, not to this server's user (%lld) or root: anyone "
                    "else's file there is never trusted; remove it after checking who put it "
                    "there",
                    path, static_cast<long long>(owner), static_cast<long long>(geteuid()));
      break;
    case OpenRefusal::kOthersWrite:
      std::snprintf(buffer, size,
                    "%s may be written by its group or other users (mode %04o): check who wrote "
                    "it, then remove it or make it its owner's only (chmod go-w)",
                    path, known ? static_cast<unsigned>(status.st_mode & 07777) : 0u);
      break;
    case OpenRefusal::kMissing:
      std::snprintf(buffer, size, "%s does not exist", path);
      break;
    case OpenRefusal::kSystemError:
    case OpenRefusal::kNone: {
      const int error = errno;
      std::snprintf(buffer, size, "%s cannot be opened (%s)", path, std::strerror(error));
      break;
    }
  }
  return buffer;
}

FileHandle open_trusted(const char* path, OpenRefusal* refusal, int64_t* owner) {
  return open_kept(path, KeptAccess::kRead, false, refusal, owner);
}

// Looser than open_kept: links are followed and neither owner nor mode is checked, only that the
// thing opened is a regular file.
FileHandle open_regular(const char* path, OpenRefusal* refusal) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      *refusal = OpenRefusal::kMissing;
    } else {
      const KeepErrno keep;
      struct stat status {};
      *refusal = stat(path, &status) == 0 && !S_ISREG(status.st_mode) ? OpenRefusal::kNotRegular
                                                                      : OpenRefusal::kSystemError;
    }
    return kNoFile;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    const KeepErrno keep;
    *refusal = S_ISREG(status.st_mode) ? OpenRefusal::kSystemError : OpenRefusal::kNotRegular;
    close(fd);
    return kNoFile;
  }
  *refusal = OpenRefusal::kNone;
  return fd;
}

int64_t process_user() {
  return static_cast<int64_t>(geteuid());
}

int64_t file_size(FileHandle file) {
  struct stat status {};
  if (fstat(fd_of(file), &status) != 0)
    return -1;
  return static_cast<int64_t>(status.st_size);
}

// Makes one successful read at most, so fewer bytes than asked may come back and 0 means the end;
// a caller that needs all of `count` has to loop.
int64_t read_some(FileHandle file, void* into, size_t count) {
  if (file_fault_due(FileStep::kRead)) {
    errno = EIO;
    return -1;
  }
  ssize_t got;
  do {
    got = read(fd_of(file), into, count);
  } while (got < 0 && errno == EINTR);
  return got;
}

void advise_sequential(FileHandle file) {
#ifdef POSIX_FADV_SEQUENTIAL
  // Offset 0 with length 0 covers the whole file. This is only a hint, so its result is ignored.
  posix_fadvise(fd_of(file), 0, 0, POSIX_FADV_SEQUENTIAL);
#else
  (void)file;
#endif
}

int close_file(FileHandle file) {
  // Closed before the fault is looked at, so that a reported fault leaves no descriptor open.
  const int rc = close(fd_of(file));
  if (file_fault_due(FileStep::kClose)) {
    errno = EIO;
    return -1;
  }
  // EINTR counts as closed: on Linux the descriptor is already gone, and a second close() could
  // hit one that another thread has just been given.
  return rc == 0 || errno == EINTR ? 0 : -1;
}

int create_temp_beside(const char* destination, TempFile* file) {
  if (file_fault_due(FileStep::kCreateTemp)) {
    errno = ENOSPC;
    return -1;
  }
  const size_t length = std::strlen(destination);
  // A cleaner may remove a name between its creation and the lock: then a fresh one is made.
  for (int attempt = 0; attempt < 16; ++attempt) {
    // sizeof counts the NUL, so "a.db" takes 4 + 12 = 16 bytes and the second copy also ends the
    // string.
    auto* name = static_cast<char*>(malloc(length + sizeof(kTempSuffix)));
    if (name == nullptr)
      return -1;
    std::memcpy(name, destination, length);
    std::memcpy(name + length, kTempSuffix, sizeof(kTempSuffix));
    const int fd = mkostemp(name, O_CLOEXEC);
    if (fd < 0) {
      const KeepErrno keep;
      free(name);
      return -1;
    }
    // Lock first, then check the name: once the lock is held, remove_stale_temps skips the file,
    // so a name found now stays. In the other order the file could be removed between the two
    // steps.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && still_named(fd, name)) {
      // The caller now owns both: the descriptor, which carries the lock and has to stay open
      // until the rename, and the path, which release_temp_path frees.
      file->file = fd;
      file->path = name;
      return 0;
    }
    close(fd);
    free(name);
  }
  errno = EAGAIN;
  return -1;
}

// Frees the name in memory only; the file and its descriptor are untouched. With the pointer null,
// a second call does nothing.
void release_temp_path(TempFile* file) {
  free(file->path);
  file->path = nullptr;
}

// A name is one of ours when it is "<base>.tmp-" and six characters mkostemp chose.
int remove_stale_temps(const char* destination) {
  // Cleaning is best effort: a folder that cannot be opened or listed counts as nothing removed.
  const int dir_fd = open_directory_of(destination);
  if (dir_fd < 0)
    return 0;
  // On success the listing owns dir_fd and closedir() closes it; only after a failure must it be
  // closed by hand.
  DIR* listing = fdopendir(dir_fd);
  if (listing == nullptr) {
    close(dir_fd);
    return 0;
  }
  const char* base = base_name(destination);
  const size_t base_length = std::strlen(base);
  int removed = 0;
  while (const dirent* entry = readdir(listing)) {
    const char* name = entry->d_name;
    // For "a.db" a name must have 4 + 11 = 15 characters, start with "a.db" and go on with
    // ".tmp-"; the last six are not compared. The length test comes first, which keeps name +
    // base_length inside the string.
    if (std::strlen(name) != base_length + kTempSuffixLength ||
        std::strncmp(name, base, base_length) != 0 ||
        std::strncmp(name + base_length, kTempSuffix, kTempSuffixLength - kTempUniqueLength) != 0)
      continue;
    const int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
      continue;
    struct stat status {};
    // A live save holds its lock until its file is renamed or removed: skip what is locked.
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
        flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // The name is compared again under the lock: since the open it may have been renamed away or
      // given to another file, which the unlink would then remove.
      struct stat named {};
      if (fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
          named.st_ino == status.st_ino && named.st_dev == status.st_dev &&
          unlinkat(dir_fd, name, 0) == 0)
        ++removed;
    }
    // Also releases the lock, if it was taken.
    close(fd);
  }
  closedir(listing);
  return removed;
}

int64_t write_some(FileHandle file, const void* bytes, size_t count) {
  // write_fault gets the address of `count`, and the write below uses whatever value it leaves
  // there.
  switch (write_fault(&count)) {
    case WriteFault::kIoError:
      errno = EIO;
      return -1;
    case WriteFault::kDiskFull:
      errno = ENOSPC;
      return -1;
    case WriteFault::kNone:
      break;
  }
  ssize_t put;
  do {
    put = write(fd_of(file), bytes, count);
  } while (put < 0 && errno == EINTR);
  // A write that took nothing is a failure, so a caller looping over the rest cannot spin; `count`
  // therefore has to be above 0.
  return put == 0 ? -1 : put;
}

int sync_file(FileHandle file) {
  if (file_fault_due(FileStep::kSync)) {
    errno = EIO;
    return -1;
  }
  return sync_fd(fd_of(file)) == 0 ? 0 : -1;
}

void start_writeback(FileHandle file, uint64_t offset, uint64_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
  // Starts writing the range's dirty pages without waiting for them and without flushing metadata,
  // so it can shorten a later sync_file but not replace it.
  sync_file_range(fd_of(file), static_cast<off_t>(offset), static_cast<off_t>(length),
                  SYNC_FILE_RANGE_WRITE);
#else
  (void)file;
  (void)offset;
  (void)length;
#endif
}

// lstat does not follow links, so a link is kOther even when it leads to a regular file.
PathKind path_kind(const char* path) {
  struct stat status {};
  if (lstat(path, &status) != 0)
    return errno == ENOENT || errno == ENOTDIR ? PathKind::kMissing : PathKind::kUnknown;
  return S_ISREG(status.st_mode) ? PathKind::kRegular : PathKind::kOther;
}

// The rename is one step: whoever opens `to` gets the old file or the new one, whole. Both names
// must be on one file system, else it fails with EXDEV.
int replace_file(const char* from, const char* to) {
  if (file_fault_due(FileStep::kReplace)) {
    errno = EIO;
    return -1;
  }
  return std::rename(from, to) == 0 ? 0 : -1;
}

// link() fails when `to` exists, so nothing is ever replaced; a file system without hard links
// falls back to a rename after a check.
int move_aside(const char* from, const char* to) {
  // For a moment the file has both names; if the unlink fails it keeps both, and the result is -1.
  if (link(from, to) == 0)
    return unlink(from) == 0 ? 0 : -1;
  if (errno == EEXIST)
    return -1;
  struct stat status {};
  if (lstat(to, &status) == 0) {
    errno = EEXIST;
    return -1;
  }
  return std::rename(from, to) == 0 ? 0 : -1;
}

// A directory that cannot be opened for reading, or a file system that cannot sync one, is
// something the platform does not allow: not an error.
int sync_directory_of(const char* path) {
  if (file_fault_due(FileStep::kSyncDirectory)) {
    errno = EIO;
    return -1;
  }
  const int fd = open_directory_of(path);
  if (fd < 0)
    return 0;
  const int rc = sync_fd(fd);
  // close() may change errno, which decides the result below and is what the caller reads after a
  // failure.
  const int error = errno;
  close(fd);
  errno = error;
  if (rc == 0 || error == EINVAL || error == EROFS || error == ENOTSUP)
    return 0;
  return -1;
}

// Removes a link itself, not its target. A missing name is a failure too, with ENOENT.
int remove_file(const char* path) {
  return unlink(path) == 0 ? 0 : -1;
}

char* absolute_path(const char* path) {
  if (path[0] == '/')
    return strdup(path);
  char* cwd = getcwd(nullptr, 0);
  if (cwd == nullptr)
    return nullptr;
  const size_t cwd_length = std::strlen(cwd);
  const size_t path_length = std::strlen(path);
  // For "/srv" and "a.db" this is 4 + 1 + 4 + 1 = 10 bytes; the last copy brings the NUL along.
  // The parts are joined as they stand, so ".." and links are not resolved.
  auto* joined = static_cast<char*>(malloc(cwd_length + 1 + path_length + 1));
  if (joined != nullptr) {
    std::memcpy(joined, cwd, cwd_length);
    joined[cwd_length] = '/';
    std::memcpy(joined + cwd_length + 1, path, path_length + 1);
  }
  free(cwd);
  return joined;
}

// Reads errno itself, so it has to be called before anything else can change it. The results are
// literals and are not freed.
const char* error_name() {
  switch (errno) {
    case ENOENT:
      return "ENOENT";
    case ENOSPC:
      return "ENOSPC";
    case EIO:
      return "EIO";
    case EROFS:
      return "EROFS";
    case EACCES:
      return "EACCES";
    case EPERM:
      return "EPERM";
#ifdef EDQUOT
    case EDQUOT:
      return "EDQUOT";
#endif
    case ENOTDIR:
      return "ENOTDIR";
    case EISDIR:
      return "EISDIR";
    case ELOOP:
      return "ELOOP";
    case EEXIST:
      return "EEXIST";
    case EAGAIN:
      return "EAGAIN";
    case EMFILE:
      return "EMFILE";
    case ENFILE:
      return "ENFILE";
    case EFBIG:
      return "EFBIG";
    case EBADF:
      return "EBADF";
    case EINVAL:
      return "EINVAL";
    case ENOMEM:
      return "ENOMEM";
    case EXDEV:
      return "EXDEV";
    default:
      return "";
  }
}

// True only when the folder is known to be absent: lack of memory, or a stat() that fails with
// EACCES, gives false. Links are followed, so one that leads nowhere counts as gone.
bool folder_gone(const char* path) {
  char* directory = directory_of(path);
  if (directory == nullptr)
    return false;
  struct stat status {};
  const bool gone = stat(directory, &status) != 0 && (errno == ENOENT || errno == ENOTDIR);
  free(directory);
  return gone;
}

// The text is copied, cut to `size`, because a later strerror() may overwrite the library's own
// string.
const char* describe_error(char* buffer, size_t size) {
  const int error = errno;
  std::snprintf(buffer, size, "%s", std::strerror(error));
  return buffer;
}

}  // namespace tallowcask::port
