/*
 * Formats an operator message in a stack buffer, makes it one line and offers it to the installed
 * sink; with no sink, or one that declines, the line goes to write_error_line.
 */
#include "port/message.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace tallowcask::port {
namespace {

std::atomic<MessageSink> message_sink{nullptr};

}  // namespace

void set_message_sink(MessageSink sink) {
  message_sink.store(sink, std::memory_order_release);
}

void print_message(const char* format, ...) {
  char line[kMaxMessage + 1];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (length < 0)
    return;
  if (length > static_cast<int>(sizeof line) - 2)
    length = static_cast<int>(sizeof line) - 2;  // cut: vsnprintf kept the first bytes
  // The newline overwrites the terminating NUL, so the line is handed on by length: 2047 kept
  // bytes become 2048.
  if (length == 0 || line[length - 1] != '\n')
    line[length++] = '\n';
  const MessageSink sink = message_sink.load(std::memory_order_acquire);
  if (sink == nullptr || !sink(line, length))
    write_error_line(line, length);
}

}  // namespace tallowcask::port
