/*
 * Wraps the system calls behind a store file that several processes map: opening and vetting it,
 * sizing, mapping, and locking single bytes of it. Callers hold the descriptor and pass it to each
 * call; the locks belong to its open file description, so a second independent set needs
 * reopen_shared_file. The only state kept here is the boot id override, guarded by a mutex.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "port/posix/byte_range_posix.h"
#include "port/shared_file.h"

namespace tallowcask::port {
namespace {

std::string why(const char* path, const char* what) {
  return std::string("tallowcask: the session store file ") + path + " " + what;
}

// Guards both the pointer and the string behind it: boot_id copies the string while holding the
// lock, because set_boot_id_for_tests deletes it.
std::mutex boot_mutex;
std::string* boot_override = nullptr;

// F_OFD_SETLK does not wait, so a conflicting lock gives -1 at once. Unlocking takes the same path
// with F_UNLCK.
int lock_byte(int fd, int64_t offset, short type) {
  struct flock lock = byte_range(type, offset);
  return fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : -1;
}

}  // namespace

int open_shared_file(const char* path, std::string* error) {
  const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = why(path, "cannot be opened: ") + std::strerror(errno) +
             "; check that its folder exists and this user may write there";
    return -1;
  }
  struct stat st;
  const char* wrong = nullptr;
  // Looks at the open descriptor, not the path, so the file checked is the file returned even if
  // the name is replaced meanwhile. The later tests read st only when fstat has filled it.
  if (fstat(fd, &st) != 0)
    wrong = "cannot be looked at";
  else if (!S_ISREG(st.st_mode))
    wrong = "is not a regular file; remove it or choose another save path";
  else if (st.st_uid != geteuid())
    wrong = "belongs to another user; remove it or choose another save path";
  else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    wrong = "may be written by other users; remove it or make it mode 0600";
  if (wrong != nullptr) {
    *error = why(path, wrong);
    close(fd);
    return -1;
  }
  return fd;
}

int open_anonymous_file(std::string* error) {
  const int fd = memfd_create("tallowcask-store", MFD_CLOEXEC);
  if (fd < 0)
    *error =
        std::string("tallowcask: no memory file for the session store: ") + std::strerror(errno);
  return fd;
}

int reopen_shared_file(int fd) {
  char name[64];
  // Opening through /proc makes a new open file description; dup would share the old one and its
  // locks.
  std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
  return open(name, O_RDWR | O_CLOEXEC);
}

void* map_shared_file(int fd, int64_t bytes) {
  void* base = mmap(nullptr, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return base == MAP_FAILED ? nullptr : base;
}

void unmap_shared_file(void* base, int64_t bytes) {
  munmap(base, static_cast<size_t>(bytes));
}

int grow_shared_file(int fd, int64_t from, int64_t to) {
  // posix_fallocate returns the error number itself and does not set errno, so the result is
  // passed on as it is.
  return posix_fallocate(fd, static_cast<off_t>(from), static_cast<off_t>(to - from));
}

int empty_shared_file(int fd) {
  return ftruncate(fd, 0) == 0 ? 0 : -1;
}

int64_t shared_file_size(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

int64_t read_shared_file_start(int fd, void* out, int64_t bytes) {
  int64_t done = 0;
  // A short read continues at the offset reached. A file of 100 bytes asked for 4096 returns 100,
  // so callers must compare the count.
  while (done < bytes) {
    const ssize_t n = pread(fd, static_cast<char*>(out) + done, static_cast<size_t>(bytes - done),
                            static_cast<off_t>(done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return -1;
    if (n == 0)
      break;
    done += n;
  }
  return done;
}

int try_lock_byte(int fd, int64_t offset, bool exclusive) {
  return lock_byte(fd, offset, exclusive ? F_WRLCK : F_RDLCK);
}

void unlock_byte(int fd, int64_t offset) {
  lock_byte(fd, offset, F_UNLCK);
}

bool byte_locked_elsewhere(int fd, int64_t offset) {
  // Asks about a write lock because that conflicts with shared and exclusive locks alike. Locks
  // held through fd's own description do not conflict and go unseen.
  struct flock lock = byte_range(F_WRLCK, offset);
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0)
    return true;  // cannot tell: never take a process for dead on a doubt
  return lock.l_type != F_UNLCK;
}

std::string boot_id() {
  {
    std::lock_guard<std::mutex> hold(boot_mutex);
    if (boot_override != nullptr)
      return *boot_override;
  }
  char id[64] = {};
  const int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return "";
  // One byte less than the buffer is read, and the string is built from the count, so a failed
  // read gives "".
  const ssize_t n = read(fd, id, sizeof id - 1);
  close(fd);
  std::string text(id, n > 0 ? static_cast<size_t>(n) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text;
}

void set_boot_id_for_tests(const char* id) {
  std::lock_guard<std::mutex> hold(boot_mutex);
  delete boot_override;
  boot_override = id == nullptr ? nullptr : new std::string(id);
}

int64_t monotonic_ms() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole milliseconds, rounded down: 12 s and 345678901 ns give 12000 + 345 = 12345.
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace tallowcask::port
