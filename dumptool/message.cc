#include "dumptool/message.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "dumptool/session_source.h"

namespace tallowcask::dumptool {

void say(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string line = "tallowcask: ";
  if (length > 0) {
    const size_t prefix = line.size();
    line.resize(prefix + static_cast<size_t>(length) + 1);
    std::vsnprintf(line.data() + prefix, static_cast<size_t>(length) + 1, format, again);
    line.pop_back();  // the terminating NUL vsnprintf wrote
  }
  va_end(again);
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

int output_failed() {
  // stdio sets errno on every system; the tool is single-threaded, so strerror's buffer is ours.
  say("cannot write the output (%s): check the disk it goes to, or the program it is piped into",
      std::strerror(errno));
  return kExitOutput;
}

}  // namespace tallowcask::dumptool
