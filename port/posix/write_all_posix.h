// write_all: writes every byte to a descriptor, going on where a signal or a short write cut a
// write(2) off; for the POSIX port's journal files and its lines to standard error.
//
// Thread rules: as write(2) on the same descriptor.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <cstddef>

namespace tallowcask::port {

// Returns 0 once all `count` bytes are written, or -1 with errno set.
inline int write_all(int fd, const void* bytes, size_t count) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  while (count > 0) {
    const ssize_t n = write(fd, p, count);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    p += n;
    count -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace tallowcask::port
