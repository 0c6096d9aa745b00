/*
 * Writes a line to standard error (descriptor 2), going on after short writes; zero bytes written
 * counts as failure.
 */
#include <io.h>

#include "port/message.h"

namespace tallowcask::port {

int write_error_line(const char* line, int length) {
  while (length > 0) {
    const int wrote = _write(2, line, static_cast<unsigned>(length));
    if (wrote <= 0)
      return -1;
    line += wrote;
    length -= wrote;
  }
  return 0;
}

}  // namespace tallowcask::port
