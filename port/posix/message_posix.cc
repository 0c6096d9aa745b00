#include <cerrno>

#include <unistd.h>

#include "port/message.h"

namespace tallowcask::port {

int write_error_line(const char* line, int length) {
  while (length > 0) {
    const ssize_t wrote = ::write(STDERR_FILENO, line, static_cast<size_t>(length));
    if (wrote < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    line += wrote;
    length -= static_cast<int>(wrote);
  }
  return 0;
}

}  // namespace tallowcask::port
