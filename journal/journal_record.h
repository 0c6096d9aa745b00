// One journal record in memory, and its coding to and from the bytes of journal_format.h.
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "journal/journal_format.h"

namespace tallowcask {

using journal_format::RecordType;

struct JournalRecord {
  RecordType type = RecordType::kWrite;
  uint32_t writer = 0;        // the appending process's id
  int64_t value = 0;          // kWrite, kTouch: the stamp; kExpiry: oldest_kept; kSeal: generation
  const char* key = nullptr;  // kWrite, kTouch, kDestroy; not NUL-terminated
  uint32_t key_length = 0;
  const char* data = nullptr;  // kWrite
  int32_t data_length = 0;
};

// The bytes encode_record writes for `record`: prefix and body.
size_t encoded_size(const JournalRecord& record);

// Writes `record` with its crc and size to `out`, which holds encoded_size(record) bytes.
void encode_record(const JournalRecord& record, unsigned char* out);

// The two halves of encode_record, for callers that compute the crc before they take the lock
// under which the bytes are written: the crc `record` carries, and the bytes with that crc.
uint32_t record_crc(const JournalRecord& record);
void encode_record(const JournalRecord& record, uint32_t crc, unsigned char* out);

// Parses a body of `size` bytes whose crc has been checked. Pointers in *record point into
// `body`. False when the body is not a well-formed record.
bool decode_body(const unsigned char* body, uint32_t size, JournalRecord* record);

// The crc a record's prefix must carry for its size field and body.
uint32_t record_crc(const unsigned char* size_field, const unsigned char* body, uint32_t size);

void encode_header(uint64_t generation, unsigned char* out);  // kHeaderSize bytes
// False when the bytes are not a journal header of this version.
bool decode_header(const unsigned char* in, uint64_t* generation);

}  // namespace tallowcask
