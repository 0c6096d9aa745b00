/* A disk fault seam for end-to-end tests: loaded with LD_PRELOAD into a server, it makes the
 * file calls on paths under one folder fail the way a full or failing disk does, switched on and
 * off while the server runs.
 *
 *   TALLOWCASK_FAULT_DIR      the folder whose files fail (its own path and everything under it)
 *   TALLOWCASK_FAULT_CONTROL  a control file: while it exists and holds "ENOSPC" or "EIO", the
 *                             calls below fail with that error; absent (or anything else), every
 *                             call goes through
 *
 * Failing calls: write, pwrite, writev, fsync, fdatasync, ftruncate on a descriptor of a file
 * under the folder (found through /proc/self/fd), open/openat of such a file as the disk would
 * fail it (a full one: creating a new file; a failing one: any open for writing), rename and link
 * with either name under it, and (for EIO only) unlink. Reads are left alone, as they are on a full
 * disk (and mostly on one with bad blocks). The control file is looked at on every call, so a test
 * switches the fault by creating or removing it.
 *
 * PHP loads its extensions with RTLD_DEEPBIND, which binds an extension's calls to libc ahead of
 * any preloaded library: dlopen is wrapped here to load without that flag, so that the
 * extension's file calls come here too.
 *
 * Thread rules: none of its own; every call is as thread-safe as the call it wraps. Linux only.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

/* The error the control file asks for now, or 0. */
static int fault_now(void) {
  const char* control = getenv("TALLOWCASK_FAULT_CONTROL");
  if (control == NULL || getenv("TALLOWCASK_FAULT_DIR") == NULL)
    return 0;
  static int (*real_open)(const char*, int, ...);
  if (real_open == NULL)
    real_open = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  const int saved = errno;
  const int fd = real_open(control, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    errno = saved;
    return 0;
  }
  char word[16] = {0};
  const ssize_t got = read(fd, word, sizeof word - 1);
  close(fd);
  errno = saved;
  if (got <= 0)
    return 0;
  if (strncmp(word, "ENOSPC", 6) == 0)
    return ENOSPC;
  if (strncmp(word, "EIO", 3) == 0)
    return EIO;
  return 0;
}

/* Whether `path` (absolute, or relative to the current folder) is the folder or under it. */
static int under_folder(const char* path) {
  const char* folder = getenv("TALLOWCASK_FAULT_DIR");
  if (folder == NULL || path == NULL)
    return 0;
  char absolute[PATH_MAX];
  if (path[0] != '/') {
    if (getcwd(absolute, sizeof absolute) == NULL)
      return 0;
    const size_t used = strlen(absolute);
    snprintf(absolute + used, sizeof absolute - used, "/%s", path);
    path = absolute;
  }
  const size_t length = strlen(folder);
  return strncmp(path, folder, length) == 0 && (path[length] == '\0' || path[length] == '/');
}

static int fd_under_folder(int fd) {
  char link[64];
  char target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const int saved = errno;
  const ssize_t n = readlink(link, target, sizeof target - 1);
  errno = saved;
  if (n <= 0)
    return 0;
  target[n] = '\0';
  /* A file removed while open reads "PATH (deleted)": still the folder's. */
  char* deleted = strstr(target, " (deleted)");
  if (deleted != NULL && deleted[10] == '\0')
    *deleted = '\0';
  return under_folder(target);
}

/* The error for a call on `fd` now, or 0. */
static int fd_fault(int fd) {
  const int error = fault_now();
  return error != 0 && fd_under_folder(fd) ? error : 0;
}

static int path_fault(const char* path) {
  const int error = fault_now();
  return error != 0 && under_folder(path) ? error : 0;
}

/* The next definition of `name` (libc's), of the type `ret name args`. */
#define REAL(name, ret, args)    \
  static ret(*real_##name) args; \
  if (real_##name == NULL)       \
  real_##name = (ret(*) args)dlsym(RTLD_NEXT, #name)

#define FAIL_WITH(error) \
  do {                   \
    errno = (error);     \
    return -1;           \
  } while (0)

ssize_t write(int fd, const void* bytes, size_t count) {
  REAL(write, ssize_t, (int, const void*, size_t));
  const int error = fd > 2 ? fd_fault(fd) : 0;
  if (error != 0)
    FAIL_WITH(error);
  return real_write(fd, bytes, count);
}

ssize_t pwrite(int fd, const void* bytes, size_t count, off_t offset) {
  REAL(pwrite, ssize_t, (int, const void*, size_t, off_t));
  const int error = fd_fault(fd);
  if (error != 0)
    FAIL_WITH(error);
  return real_pwrite(fd, bytes, count, offset);
}

ssize_t pwrite64(int fd, const void* bytes, size_t count, off_t offset) {
  REAL(pwrite64, ssize_t, (int, const void*, size_t, off_t));
  const int error = fd_fault(fd);
  if (error != 0)
    FAIL_WITH(error);
  return real_pwrite64(fd, bytes, count, offset);
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
  REAL(writev, ssize_t, (int, const struct iovec*, int));
  const int error = fd > 2 ? fd_fault(fd) : 0;
  if (error != 0)
    FAIL_WITH(error);
  return real_writev(fd, parts, count);
}

int fsync(int fd) {
  REAL(fsync, int, (int));
  const int error = fd_fault(fd);
  if (error != 0)
    FAIL_WITH(error);
  return real_fsync(fd);
}

int fdatasync(int fd) {
  REAL(fdatasync, int, (int));
  const int error = fd_fault(fd);
  if (error != 0)
    FAIL_WITH(error);
  return real_fdatasync(fd);
}

int ftruncate(int fd, off_t length) {
  REAL(ftruncate, int, (int, off_t));
  const int error = fd_fault(fd);
  if (error != 0)
    FAIL_WITH(error);
  return real_ftruncate(fd, length);
}

static int writes(int flags) {
  return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0;
}

/* The error an open of `path` for writing meets now, as a disk would give it: a full disk fails
 * only the creation of a new file; a failing one any open for writing of a file that is there
 * (one that is not stays ENOENT). */
static int open_fault(const char* path, int flags, int error) {
  if (error == 0 || !writes(flags))
    return 0;
  const int saved = errno;
  const int there = access(path, F_OK) == 0;
  errno = saved;
  if (error == ENOSPC)
    return (flags & O_CREAT) != 0 && !there ? ENOSPC : 0;
  return there || (flags & O_CREAT) != 0 ? error : 0;
}

static mode_t mode_of(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
  REAL(open, int, (const char*, int, ...));
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  const int error = open_fault(path, flags, path_fault(path));
  if (error != 0)
    FAIL_WITH(error);
  return real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  REAL(open64, int, (const char*, int, ...));
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  const int error = open_fault(path, flags, path_fault(path));
  if (error != 0)
    FAIL_WITH(error);
  return real_open64(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  REAL(openat, int, (int, const char*, int, ...));
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  /* A name relative to a folder descriptor: faulted when that folder is under ours. */
  const int error = path[0] == '/' || dir == AT_FDCWD ? open_fault(path, flags, path_fault(path))
                                                      : (writes(flags) ? fd_fault(dir) : 0);
  if (error != 0)
    FAIL_WITH(error);
  return real_openat(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  REAL(openat64, int, (int, const char*, int, ...));
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  const int error = path[0] == '/' || dir == AT_FDCWD ? open_fault(path, flags, path_fault(path))
                                                      : (writes(flags) ? fd_fault(dir) : 0);
  if (error != 0)
    FAIL_WITH(error);
  return real_openat64(dir, path, flags, mode);
}

int rename(const char* from, const char* to) {
  REAL(rename, int, (const char*, const char*));
  int error = path_fault(from);
  if (error == 0)
    error = path_fault(to);
  if (error != 0)
    FAIL_WITH(error);
  return real_rename(from, to);
}

int link(const char* from, const char* to) {
  REAL(link, int, (const char*, const char*));
  const int error = path_fault(to);
  if (error != 0)
    FAIL_WITH(error);
  return real_link(from, to);
}

/* A full disk still removes files; a failing one may not. */
int unlink(const char* path) {
  REAL(unlink, int, (const char*));
  const int error = path_fault(path) == EIO ? EIO : 0;
  if (error != 0)
    FAIL_WITH(error);
  return real_unlink(path);
}

void* dlopen(const char* file, int mode) {
  REAL(dlopen, void*, (const char*, int));
#ifdef RTLD_DEEPBIND
  mode &= ~RTLD_DEEPBIND;
#endif
  return real_dlopen(file, mode);
}
