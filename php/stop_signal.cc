/*
 * Turns SIGTERM into SIGINT under the cli-server SAPI; on Windows it installs nothing.
 */
#include "stop_signal.h"

#include <cstring>

#if !defined(_WIN32)
#include <errno.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace tallowcask::phpext {

#if defined(_WIN32)

bool route_sigterm_to_sigint(const char*) {
  return false;
}

#else

namespace {

void raise_sigint(int) {
  // The signal may interrupt code that is about to read errno, which kill can overwrite.
  const int saved = errno;
  kill(getpid(), SIGINT);
  errno = saved;
}

}  // namespace

bool route_sigterm_to_sigint(const char* sapi_name) {
  if (sapi_name == nullptr || std::strcmp(sapi_name, "cli-server") != 0)
    return false;
  struct sigaction current;
  // With SA_SIGINFO set the handler is in sa_sigaction, so sa_handler is compared only once that
  // flag is ruled out.
  if (sigaction(SIGTERM, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
      current.sa_handler != SIG_DFL)
    return false;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = raise_sigint;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGTERM, &action, nullptr) == 0;
}

#endif

}  // namespace tallowcask::phpext
