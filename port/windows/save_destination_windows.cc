#include <errno.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "port/save_destination.h"

namespace tallowcask::port {
namespace {

std::string folder_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* backslash = std::strrchr(path, '\\');
  if (backslash != nullptr && (slash == nullptr || backslash > slash))
    slash = backslash;
  if (slash == nullptr)
    return ".";
  return slash == path ? std::string(path, 1)
                       : std::string(path, static_cast<size_t>(slash - path));
}

void say(char* reason, size_t size, int error) {
  std::snprintf(reason, size, "%s", std::strerror(error));
}

}  // namespace

// The folder's read-only attribute is all _access can tell on Windows; access lists are left to
// the save itself, which names the reason when it fails.
Destination check_save_destination(const char* path, char* reason, size_t reason_size) {
  struct _stat64 info;
  if (_stat64(path, &info) == 0 && (info.st_mode & _S_IFDIR) != 0) {
    say(reason, reason_size, EISDIR);
    return Destination::kIsFolder;
  }
  const std::string folder = folder_of(path);
  if (_stat64(folder.c_str(), &info) != 0 || (info.st_mode & _S_IFDIR) == 0) {
    say(reason, reason_size, ENOENT);
    return Destination::kFolderMissing;
  }
  if (_access(folder.c_str(), 2) != 0) {
    say(reason, reason_size, errno);
    return Destination::kFolderUnwritable;
  }
  return Destination::kUsable;
}

}  // namespace tallowcask::port
