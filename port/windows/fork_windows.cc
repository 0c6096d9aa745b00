#include <windows.h>

#include "port/fork.h"

namespace tallowcask::port {

int on_fork(void (*)(), void (*)(), void (*)()) {
  return 0;  // no fork on Windows
}

int64_t process_id() {
  return static_cast<int64_t>(GetCurrentProcessId());
}

}  // namespace tallowcask::port
