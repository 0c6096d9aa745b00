/*
 * Judges a save path by file system look-ups alone, from the path itself to its folder, and
 * returns at the first obstacle. Both stat calls fill the same record, so after the second one it
 * describes the folder.
 */
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "port/save_destination.h"

namespace tallowcask::port {
namespace {

std::string folder_of(const char* path) {
  // "/srv/a.dump" gives "/srv" and "a.dump" gives "."; "/a.dump" needs its own case, or the folder
  // would come out empty.
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr)
    return ".";
  return slash == path ? "/" : std::string(path, static_cast<size_t>(slash - path));
}

void say(char* reason, size_t size, int error) {
  std::snprintf(reason, size, "%s", std::strerror(error));
}

}  // namespace

Destination check_save_destination(const char* path, char* reason, size_t reason_size) {
  struct stat info;
  if (stat(path, &info) == 0 && S_ISDIR(info.st_mode)) {
    say(reason, reason_size, EISDIR);
    return Destination::kIsFolder;
  }
  const std::string folder = folder_of(path);
  if (stat(folder.c_str(), &info) != 0) {
    say(reason, reason_size, errno);
    return errno == EACCES ? Destination::kFolderUnwritable : Destination::kFolderMissing;
  }
  if (!S_ISDIR(info.st_mode)) {
    say(reason, reason_size, ENOTDIR);
    return Destination::kFolderMissing;
  }
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    say(reason, reason_size, errno);
    return Destination::kFolderUnwritable;
  }
  // Tested last, so a shared folder is reported only when this process could otherwise use it.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    std::snprintf(reason, reason_size, "mode %04o", static_cast<unsigned>(info.st_mode & 07777));
    return Destination::kFolderShared;
  }
  return Destination::kUsable;
}

}  // namespace tallowcask::port
