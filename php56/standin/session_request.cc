#include "php56/standin/session_request.h"

#include "php56/standin/engine_control.h"

namespace tallowcask::standin {

SessionRequest::SessionRequest(const SessionModule* handler, double start_time,
                               const char* save_path, const char* session_name)
    : handler_(handler), context_(engine_request_begin()) {
  if (start_time >= 0)
    engine_set_request_time(start_time);
  open_result_ = handler_->open(&module_data_, save_path, session_name, context_);
}

SessionRequest::~SessionRequest() {
  if (open_result_ == 0)
    handler_->close(&module_data_, context_);
  engine_request_end();
}

int SessionRequest::read(const std::string& id, std::string* value) {
  char* bytes = nullptr;
  int length = 0;
  const int result = read_raw(id.c_str(), &bytes, &length);
  if (result == 0) {
    value->assign(bytes, static_cast<size_t>(length));
    _efree(bytes);
  }
  return result;
}

int SessionRequest::read_raw(const char* id, char** value, int* length) {
  return handler_->read(&module_data_, id, value, length, context_);
}

int SessionRequest::write(const std::string& id, const std::string& value) {
  return handler_->write(&module_data_, id.c_str(), value.data(), static_cast<int>(value.size()),
                         context_);
}

int SessionRequest::destroy(const std::string& id) {
  return handler_->destroy(&module_data_, id.c_str(), context_);
}

int SessionRequest::gc(int max_lifetime, int* removed) {
  return handler_->gc(&module_data_, max_lifetime, removed, context_);
}

std::string SessionRequest::create_id() {
  int length = 0;
  char* id = handler_->create_id(&module_data_, &length, context_);
  if (id == nullptr)
    return "";
  std::string copy(id, static_cast<size_t>(length));
  _efree(id);
  return copy;
}

}  // namespace tallowcask::standin
