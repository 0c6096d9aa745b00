#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "port/file.h"

namespace tallowcask::port {
namespace {

// mkstemp replaces the X's and creates the file with mode 0600.
constexpr char kTempSuffix[] = ".tmp-XXXXXX";

// The directory part of `path` ("." when it has none), in a fresh malloc'd string.
char* directory_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr)
    return strdup(".");
  const size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
  return strndup(path, length);
}

}  // namespace

int create_temp_beside(const char* destination, TempFile* file) {
  const size_t length = std::strlen(destination);
  auto* name = static_cast<char*>(malloc(length + sizeof(kTempSuffix)));
  if (name == nullptr)
    return -1;
  std::memcpy(name, destination, length);
  std::memcpy(name + length, kTempSuffix, sizeof(kTempSuffix));
  const int fd = mkstemp(name);
  if (fd < 0) {
    free(name);
    return -1;
  }
  std::FILE* stream = fdopen(fd, "wb");
  if (stream == nullptr) {
    close(fd);
    unlink(name);
    free(name);
    return -1;
  }
  file->stream = stream;
  file->path = name;
  return 0;
}

void release_temp_path(TempFile* file) {
  free(file->path);
  file->path = nullptr;
}

int flush_stream(std::FILE* stream) {
  return std::fflush(stream) == 0 ? 0 : -1;
}

int sync_stream(std::FILE* stream) {
  const int fd = fileno(stream);
  int rc;
  do {
    rc = fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : -1;
}

int close_stream(std::FILE* stream) {
  return std::fclose(stream) == 0 ? 0 : -1;
}

int replace_file(const char* from, const char* to) {
  return std::rename(from, to) == 0 ? 0 : -1;
}

// A directory that cannot be opened for reading, or a file system that cannot sync one, is
// something the platform does not allow: not an error.
int sync_directory_of(const char* path) {
  char* directory = directory_of(path);
  if (directory == nullptr)
    return 0;
  const int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  free(directory);
  if (fd < 0)
    return 0;
  int rc;
  do {
    rc = fsync(fd);
  } while (rc != 0 && errno == EINTR);
  const int error = errno;
  close(fd);
  if (rc == 0 || error == EINVAL || error == EROFS || error == ENOTSUP)
    return 0;
  return -1;
}

int remove_file(const char* path) {
  return unlink(path) == 0 ? 0 : -1;
}

std::FILE* open_for_reading(const char* path) {
  return std::fopen(path, "rb");
}

int64_t file_size(std::FILE* stream) {
  struct stat status;
  if (fstat(fileno(stream), &status) != 0)
    return -1;
  return static_cast<int64_t>(status.st_size);
}

}  // namespace tallowcask::port
