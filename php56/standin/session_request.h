// SessionRequest: one host request as the session extension plays it against a save handler:
// the request begins and the handler is opened; reads, writes, destroys and gc follow; the
// handler is closed and the request ends when the object goes.
//
// Thread rules: a SessionRequest lives on the thread that made it; any number of threads may
// each run their own at once.
#pragma once

#include <string>

#include "php56/engine/engine.h"

namespace tallowcask::standin {

class SessionRequest {
 public:
  // `start_time` below zero means now.
  explicit SessionRequest(const SessionModule* handler, double start_time = -1,
                          const char* save_path = "", const char* session_name = "PHPSESSID");
  ~SessionRequest();
  SessionRequest(const SessionRequest&) = delete;
  SessionRequest& operator=(const SessionRequest&) = delete;

  // The handler's result; on success *value holds the bytes, which the host then frees.
  int read(const std::string& id, std::string* value);
  // read with the raw outputs, for callers that look at what the handler left in them.
  int read_raw(const char* id, char** value, int* length);
  int write(const std::string& id, const std::string& value);
  int destroy(const std::string& id);
  int gc(int max_lifetime, int* removed);
  // A new id from the handler's generator, or "" when it made none.
  std::string create_id();

  ThreadContext context() const { return context_; }

 private:
  const SessionModule* handler_;
  ThreadContext context_;
  void* module_data_ = nullptr;
  int open_result_;
};

}  // namespace tallowcask::standin
