// Requests: begin brings the thread up to date and stamps the request's start; the start time
// // is what the module's writes stamp sessions with. It is read from the C runtime's calendar
// clock, the one the module's expiry sweep reads (port/clock.h), so that the two never disagree
// about which second it is (the system's finer clock runs up to a second ahead of it).
#include <ctime>

#include "php56/standin/engine_control.h"
#include "php56/standin/thread_state.h"

using tallowcask::standin::this_thread;

extern "C" {

ThreadContext engine_request_begin(void) {
  auto& state = this_thread();
  tallowcask::standin::bring_up_to_date(state);
  state.request_time = static_cast<double>(std::time(nullptr));
  return state.context();
}

void engine_set_request_time(double seconds) {
  this_thread().request_time = seconds;
}

double sapi_get_request_time(ThreadContext /*context*/) {
  return this_thread().request_time;
}

}  // extern "C"
