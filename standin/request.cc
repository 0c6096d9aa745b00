// Requests: begin brings the thread up to date and stamps the request's start; the start time
// is what the module's writes stamp sessions with.
#include <chrono>

#include "standin/engine_control.h"
#include "standin/thread_state.h"

using tallowcask::standin::this_thread;

namespace {

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

extern "C" {

ThreadContext engine_request_begin(void) {
  auto& state = this_thread();
  tallowcask::standin::bring_up_to_date(state);
  state.request_time = now_seconds();
  return state.context();
}

void engine_set_request_time(double seconds) {
  this_thread().request_time = seconds;
}

double sapi_get_request_time(ThreadContext /*context*/) {
  return this_thread().request_time;
}

}  // extern "C"
