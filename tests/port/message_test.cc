// Operator messages reach descriptor 2 at once and whole, however the process's stdio stream
// for standard error is set up. The child processes here do what a daemon such as Apache httpd
// does before it serves: reopen stderr on /dev/null (the stream is then fully buffered), point
// descriptor 2 at a log file, and later end without flushing stdio (a signal, _exit).
#include "port/message.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tallowcask::port {
namespace {

// Runs `body` in a child whose stderr is set up like a detached daemon's, with descriptor 2 on a
// fresh file; returns what the file holds after the child ended with _exit.
std::string daemon_child_output(void (*body)()) {
  char path[] = "/tmp/tallowcask-message-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  const pid_t child = fork();
  if (child == 0) {
    if (std::freopen("/dev/null", "w", stderr) == nullptr || dup2(fd, 2) != 2)
      _exit(2);
    body();
    _exit(0);
  }
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string text;
  char buffer[4096];
  ssize_t n;
  lseek(fd, 0, SEEK_SET);
  while ((n = read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<size_t>(n));
  close(fd);
  unlink(path);
  return text;
}

// The same text given to fprintf(stderr) waits in the stream's buffer there and never arrives
// (glibc; sanitizer runtimes may flush it at _exit).
TEST(Message, ReachesTheLogOfADaemonThatEndsWithoutFlushing) {
  EXPECT_EQ(daemon_child_output([] { print_message("tallowcask: %s %d", "seen", 42); }),
            "tallowcask: seen 42\n");
}

TEST(Message, IsOneLineEndingInOneNewline) {
  EXPECT_EQ(daemon_child_output([] { print_message("a line\n"); }), "a line\n");
  EXPECT_EQ(daemon_child_output([] { print_message("%s", ""); }), "\n");
}

TEST(Message, TooLongIsCutAndStillEndsTheLine) {
  const std::string text = daemon_child_output([] {
    static std::string long_text(3 * kMaxMessage, 'x');
    print_message("tallowcask: %s", long_text.c_str());
  });
  ASSERT_EQ(text.size(), static_cast<size_t>(kMaxMessage));
  EXPECT_EQ(text.substr(0, 12), "tallowcask: ");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), text.size() - 1);
}

// A host's sink takes the finished line; a line it declines still reaches standard error.
std::string sunk;
bool take_line(const char* line, int length) {
  sunk.assign(line, static_cast<size_t>(length));
  return true;
}
bool decline_line(const char* line, int length) {
  sunk.assign(line, static_cast<size_t>(length));
  return false;
}

TEST(Message, GoesToTheHostsSinkOrStandardErrorWhenItDeclines) {
  EXPECT_EQ(daemon_child_output([] {
              set_message_sink(take_line);
              print_message("tallowcask: %s", "to the host");
              set_message_sink(nullptr);
              if (sunk != "tallowcask: to the host\n")
                _exit(3);
            }),
            "");
  EXPECT_EQ(daemon_child_output([] {
              set_message_sink(decline_line);
              print_message("tallowcask: declined");
              set_message_sink(nullptr);
              print_message("tallowcask: no sink");
              if (sunk != "tallowcask: declined\n")
                _exit(3);
            }),
            "tallowcask: declined\ntallowcask: no sink\n");
}

}  // namespace
}  // namespace tallowcask::port
#endif
