/*
 * Turns a JournalRecord into journal bytes and back, and does the same for the file header.
 * Writing goes through for_each_piece, which hands out the bytes after the crc in file order, so
 * that the crc and the copy are made from the same sequence. has_key and has_value decide which
 * fields a type carries in both directions, and body_size has to agree with what for_each_piece
 * emits.
 */
#include "journal/journal_record.h"

#include <cstring>

#include "dump/dump_format.h"
#include "port/crc32c.h"

namespace tallowcask {
namespace {

namespace fmt = journal_format;
using dump_format::decode_u32;
using dump_format::decode_u64;
using dump_format::encode_u32;
using dump_format::encode_u64;

bool has_key(RecordType type) {
  return type == RecordType::kWrite || type == RecordType::kTouch || type == RecordType::kDestroy;
}

bool has_value(RecordType type) {
  return type != RecordType::kDestroy;
}

// The 1 + 4 is the type byte and the writer. A write with a 3-byte key and 10 bytes of data takes
// 5 + 8 + 4 + 3 + 4 + 10 = 34.
size_t body_size(const JournalRecord& r) {
  size_t size = 1 + 4;
  if (has_value(r.type))
    size += 8;
  if (has_key(r.type))
    size += 4 + r.key_length;
  if (r.type == RecordType::kWrite)
    size += 4 + static_cast<size_t>(r.data_length);
  return size;
}

}  // namespace

size_t encoded_size(const JournalRecord& record) {
  return fmt::kRecordPrefixSize + body_size(record);
}

uint32_t record_crc(const unsigned char* size_field, const unsigned char* body, uint32_t size) {
  return port::crc32c_extend(port::crc32c_extend(0, size_field, 4), body, size);
}

namespace {

// Calls emit(bytes, count) for each piece of the record's bytes after its crc, in file order:
// the size field, the fixed fields, the key, and a write's length and data.
template <class Emit>
void for_each_piece(const JournalRecord& r, Emit emit) {
  // Room for the longest head: size, type, writer, value and key length, 21 bytes, which writes
  // and touches fill. A destroy has no value and uses 13.
  unsigned char head[4 + 1 + 4 + 8 + 4];
  unsigned char* p = head;
  encode_u32(static_cast<uint32_t>(body_size(r)), p);
  p += 4;
  *p++ = static_cast<unsigned char>(r.type);
  encode_u32(r.writer, p);
  p += 4;
  if (has_value(r.type)) {
    encode_u64(static_cast<uint64_t>(r.value), p);
    p += 8;
  }
  if (has_key(r.type)) {
    encode_u32(r.key_length, p);
    p += 4;
  }
  emit(head, static_cast<size_t>(p - head));
  if (has_key(r.type))
    emit(reinterpret_cast<const unsigned char*>(r.key), r.key_length);
  if (r.type == RecordType::kWrite) {
    unsigned char length[4];
    encode_u32(static_cast<uint32_t>(r.data_length), length);
    emit(length, sizeof length);
    emit(reinterpret_cast<const unsigned char*>(r.data), static_cast<size_t>(r.data_length));
  }
}

}  // namespace

uint32_t record_crc(const JournalRecord& record) {
  uint32_t crc = 0;
  for_each_piece(record, [&crc](const unsigned char* bytes, size_t count) {
    crc = port::crc32c_extend(crc, bytes, count);
  });
  return crc;
}

void encode_record(const JournalRecord& record, uint32_t crc, unsigned char* out) {
  encode_u32(crc, out);
  unsigned char* p = out + 4;
  for_each_piece(record, [&p](const unsigned char* bytes, size_t count) {
    // An empty piece may come with a null pointer, which memcpy must not be given even for a count
    // of 0.
    if (count > 0)
      std::memcpy(p, bytes, count);
    p += count;
  });
}

void encode_record(const JournalRecord& record, unsigned char* out) {
  encode_record(record, record_crc(record), out);
}

// Fields the type does not carry keep whatever *r held before, and a false return can leave *r
// partly changed.
bool decode_body(const unsigned char* body, uint32_t size, JournalRecord* r) {
  if (size < 5)
    return false;
  const auto type = static_cast<RecordType>(body[0]);
  switch (type) {
    case RecordType::kWrite:
    case RecordType::kTouch:
    case RecordType::kDestroy:
    case RecordType::kExpiry:
    case RecordType::kSeal:
      break;
    default:
      return false;
  }
  r->type = type;
  r->writer = decode_u32(body + 1);
  // 64 bits wide, so that adding a 32-bit length read from the body cannot wrap round and pass the
  // checks against size.
  uint64_t at = 5;
  if (has_value(type)) {
    if (at + 8 > size)
      return false;
    r->value = static_cast<int64_t>(decode_u64(body + at));
    at += 8;
  }
  if (has_key(type)) {
    if (at + 4 > size)
      return false;
    r->key_length = decode_u32(body + at);
    at += 4;
    if (!dump_format::savable_key_length(r->key_length) || at + r->key_length > size)
      return false;
    r->key = reinterpret_cast<const char*>(body + at);
    at += r->key_length;
  }
  if (type == RecordType::kWrite) {
    if (at + 4 > size)
      return false;
    r->data_length = static_cast<int32_t>(decode_u32(body + at));
    at += 4;
    // A stored length of 2^31 or more comes out of the cast negative and is refused here.
    if (r->data_length < 0 || at + static_cast<uint64_t>(r->data_length) > size)
      return false;
    r->data = reinterpret_cast<const char*>(body + at);
    at += static_cast<uint64_t>(r->data_length);
  }
  // Bytes left over after the last field make the body malformed too.
  return at == size;
}

void encode_header(uint64_t generation, unsigned char* out) {
  std::memcpy(out, fmt::kMagic, fmt::kMagicSize);
  encode_u32(fmt::kVersion, out + fmt::kMagicSize);
  encode_u64(generation, out + fmt::kMagicSize + 4);
  // The crc takes the last four bytes and covers all those before them, so it is computed once the
  // other fields are in place.
  encode_u32(port::crc32c_extend(0, out, fmt::kHeaderSize - 4), out + fmt::kHeaderSize - 4);
}

bool decode_header(const unsigned char* in, uint64_t* generation) {
  if (std::memcmp(in, fmt::kMagic, fmt::kMagicSize) != 0 ||
      decode_u32(in + fmt::kMagicSize) != fmt::kVersion ||
      decode_u32(in + fmt::kHeaderSize - 4) != port::crc32c_extend(0, in, fmt::kHeaderSize - 4))
    return false;
  *generation = decode_u64(in + fmt::kMagicSize + 4);
  return true;
}

}  // namespace tallowcask
