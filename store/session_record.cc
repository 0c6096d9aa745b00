#include "store/session_record.h"

#include <cstring>

#include "port/atomic.h"
#include "port/heap.h"

namespace tallowcask {

SessionRecord* allocate_record(int32_t length, int64_t stamp) {
  if (length < 0)
    return nullptr;
  auto* record = static_cast<SessionRecord*>(port::heap_alloc(sizeof(SessionRecord)));
  if (record == nullptr)
    return nullptr;
  record->data = nullptr;
  if (length > 0) {
    record->data = static_cast<char*>(port::heap_alloc(static_cast<size_t>(length)));
    if (record->data == nullptr) {
      port::heap_free(record);
      return nullptr;
    }
  }
  record->length = length;
  record->stamp = stamp;
  record->refs = 1;
  return record;
}

SessionRecord* new_record(const char* bytes, int32_t length, int64_t stamp) {
  SessionRecord* record = allocate_record(length, stamp);
  if (record != nullptr && length > 0) {
    std::memcpy(record->data, bytes, static_cast<size_t>(length));
  }
  return record;
}

bool release_record(SessionRecord* record) {
  if (port::atomic_decrement(&record->refs) != 0)
    return false;
  if (record->data != nullptr)
    port::heap_free(record->data);
  port::heap_free(record);
  return true;
}

}  // namespace tallowcask
