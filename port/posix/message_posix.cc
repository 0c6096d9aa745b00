/*
 * Writes straight to descriptor 2, bypassing stdio; a length of zero or less succeeds unwritten.
 */
#include <unistd.h>

#include "port/message.h"
#include "port/posix/write_all_posix.h"

namespace tallowcask::port {

int write_error_line(const char* line, int length) {
  return length > 0 ? write_all(STDERR_FILENO, line, static_cast<size_t>(length)) : 0;
}

}  // namespace tallowcask::port
