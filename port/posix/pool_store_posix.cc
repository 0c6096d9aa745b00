/*
 * Picks a per-user folder for session stores, makes it or vets the one already there, and answers
 * small questions about processes. private_store_folder only builds a name; ensure_private_folder
 * then creates the folder and accepts it only if it is a real folder, owned by the effective user
 * and closed to group and others. On refusal it fills *error with a complete line and returns
 * false. No state is kept between calls.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "port/pool_store.h"

namespace tallowcask::port {
namespace {

// The order of the tests matters: getenv gives null for an unset variable, and a relative path is
// turned down before stat is asked.
bool is_folder(const char* path) {
  struct stat info;
  return path != nullptr && path[0] == '/' && stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

std::string refused(const char* folder, const char* cause) {
  return std::string("tallowcask: the folder ") + folder + " kept for the sessions of pools " +
         "without a tallowcask.save_path " + cause +
         ", so another user could reach them: the session calls fail; remove it (the server "
         "makes it again, mode 0700) or set tallowcask.save_path\n";
}

}  // namespace

std::string private_store_folder() {
#if defined(__linux__)
  const char* base = "/dev/shm";
  if (!is_folder(base)) {
    base = std::getenv("TMPDIR");
    if (!is_folder(base))
      base = "/tmp";
  }
  // The number is the effective uid, the same one ensure_private_folder compares with the owner:
  // uid 1000 gets "/dev/shm/tallowcask-1000".
  return std::string(base) + "/tallowcask-" + std::to_string(user_id());
#else
  return "";
#endif
}

bool ensure_private_folder(const char* folder, std::string* error) {
  // EEXIST is let through because an earlier run may have made the folder; whatever holds the name
  // still has to pass the checks below.
  if (mkdir(folder, 0700) != 0 && errno != EEXIST) {
    *error = std::string("tallowcask: the folder ") + folder +
             " for the sessions of pools without a tallowcask.save_path cannot be made (" +
             std::strerror(errno) + "): the session calls fail; set tallowcask.save_path\n";
    return false;
  }
  // Looked at through a descriptor of the folder itself: what is checked is what is used.
  const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0) {
    // Kept at once, since close and lstat may overwrite errno before the message is built.
    const int cause = errno;
    if (fd >= 0)
      close(fd);
    struct stat link;
    // O_NOFOLLOW and O_DIRECTORY have already made the open fail on a link or a plain file; this
    // look only chooses the clearer message.
    if (lstat(folder, &link) == 0 && !S_ISDIR(link.st_mode)) {
      *error = refused(folder, S_ISLNK(link.st_mode) ? "is a symbolic link" : "is not a folder");
      return false;
    }
    *error = std::string("tallowcask: the folder ") + folder +
             " for the sessions of pools without a tallowcask.save_path cannot be opened (" +
             std::strerror(cause) + "): the session calls fail; set tallowcask.save_path\n";
    return false;
  }
  close(fd);
  if (info.st_uid != geteuid()) {
    *error = refused(folder,
                     ("belongs to another user (uid " + std::to_string(info.st_uid) + ")").c_str());
    return false;
  }
  // Any single bit for group or others refuses the folder: 0750 & 077 leaves 050, while 0700
  // leaves 0.
  if ((info.st_mode & 077) != 0) {
    char mode[48];
    std::snprintf(mode, sizeof mode, "is open to group or others (mode %o)",
                  static_cast<unsigned>(info.st_mode & 07777));
    *error = refused(folder, mode);
    return false;
  }
  return true;
}

std::string process_command_line(int pid) {
  const std::string path =
      pid == 0 ? std::string("/proc/self/cmdline") : "/proc/" + std::to_string(pid) + "/cmdline";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return "";
  std::string line;
  char buffer[512];
  // A title or command line longer than this tells no more pools apart.
  while (line.size() < 4096) {
    // The size is tested before each read, so the result may pass 4096 by up to 511 bytes.
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    line.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  // The system ends each argument with a NUL, so "php\0-v\0" becomes "php -v " and the loop below
  // drops the last space.
  for (char& c : line) {
    if (c == '\0')
      c = ' ';
  }
  while (!line.empty() && line.back() == ' ')
    line.pop_back();
  return line;
}

int parent_process() {
  return static_cast<int>(getppid());
}

unsigned long user_id() {
  return static_cast<unsigned long>(geteuid());
}

}  // namespace tallowcask::port
