/*
 * Builds session records and counts their holders: new_record fills the block allocate_record lays
 * out, retain_record raises the count, and the release_record call that brings it to zero frees
 * the block.
 */
#include "store/session_record.h"

#include <cstring>

#include "port/atomic.h"
#include "port/heap.h"

namespace tallowcask {

SessionRecord* allocate_record(const char* key, uint32_t key_length, int32_t length,
                               int64_t stamp) {
  // Rejected before sizing, because record_size would cast a negative length to a huge size_t.
  if (length < 0)
    return nullptr;
  auto* record =
      static_cast<SessionRecord*>(port::heap_alloc(SessionRecord::record_size(key_length, length)));
  if (record == nullptr)
    return nullptr;
  record->stamp = stamp;
  record->refs = 1;
  record->length = length;
  record->key_length = key_length;
  record->sequence = 0;
  record->hash = 0;
  record->reserved = 0;
  if (key_length > 0)
    std::memcpy(reinterpret_cast<char*>(record + 1), key, key_length);
  return record;
}

SessionRecord* new_record(const char* key, uint32_t key_length, const char* bytes, int32_t length,
                          int64_t stamp) {
  SessionRecord* record = allocate_record(key, key_length, length, stamp);
  if (record != nullptr && length > 0)
    std::memcpy(record->data(), bytes, static_cast<size_t>(length));
  return record;
}

bool release_record(SessionRecord* record) {
  if (port::atomic_decrement(&record->refs) != 0)
    return false;
  // The size is worked out again from the stored lengths, so they must still match the allocation:
  // a 32-byte key with 5 session bytes gives 32 + 32 + 5 = 69.
  port::heap_free(record, record->allocated_size());
  return true;
}

void retain_record(SessionRecord* record) {
  port::atomic_increment(&record->refs);
}

}  // namespace tallowcask
