// The dump file's format, and the little-endian integer codings its writer and loader share.
// Pure functions and constants, safe from any thread.
//
// A dump is a byte stream, the same on every platform:
//
//   dump    := header record*            nothing follows the last record
//   header  := "In-memory session dump\n" 23 bytes: 22 characters and a line feed, no NUL
//   record  := K key stamp L data
//   K       := 4 bytes, unsigned 32-bit little-endian: the key's length, 1 to kMaxKeyLength
//   key     := K bytes, the session id without its terminator
//   stamp   := 8 bytes, signed 64-bit little-endian: seconds since the Unix epoch
//   L       := 4 bytes, signed 32-bit little-endian: the data's length, 0 or more
//   data    := L bytes, the session's stored bytes
//
// There is no count, checksum, padding or trailer. Records go shard by shard, 0 to 15; the
// loader does not depend on their order. Integers are coded byte by byte, never copied in the
// machine's own byte order.
//
// Key length bound: 65,535 bytes. Session ids a host accepts are far shorter (PHP's own stop at
// 256 characters), so every id a client can make a host store fits, and a long id no longer
// costs every session after it at the next start. A bound still means a corrupt K is caught at
// once, however much file follows it. The writer skips what the loader would refuse (the empty
// key and keys past the bound), so whatever it writes loads back.
#pragma once

#include <cstdint>

namespace tallowcask::dump_format {

inline constexpr char kHeader[] = "In-memory session dump\n";
inline constexpr uint32_t kHeaderSize = sizeof(kHeader) - 1;  // 23: the NUL is not written
inline constexpr uint32_t kMaxKeyLength = 65535;

// Sizes of the fixed fields around a record's key and data.
inline constexpr uint32_t kKeyLengthSize = 4;
inline constexpr uint32_t kStampSize = 8;
inline constexpr uint32_t kDataLengthSize = 4;

// Whether a key of `length` bytes can go into a dump and load back.
inline bool savable_key_length(uint32_t length) {
  return length >= 1 && length <= kMaxKeyLength;
}

inline void encode_u32(uint32_t value, unsigned char* out) {
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline void encode_u64(uint64_t value, unsigned char* out) {
  for (int i = 0; i < 8; ++i)
    out[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline uint32_t decode_u32(const unsigned char* in) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i)
    value = (value << 8) | in[i];
  return value;
}

inline uint64_t decode_u64(const unsigned char* in) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i)
    value = (value << 8) | in[i];
  return value;
}

}  // namespace tallowcask::dump_format
