#include "php56/standin/refusals.h"

#include <mutex>
#include <string>

#include "php56/standin/engine_control.h"

namespace tallowcask::standin {
namespace {

std::mutex& refusal_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& refused_call() {
  static std::string name;
  return name;
}

}  // namespace

bool refused(const char* call) {
  std::lock_guard lock(refusal_mutex());
  return refused_call() == call;
}

}  // namespace tallowcask::standin

extern "C" {

void engine_refuse(const char* call) {
  std::lock_guard lock(tallowcask::standin::refusal_mutex());
  tallowcask::standin::refused_call() = call == nullptr ? "" : call;
}

}  // extern "C"
