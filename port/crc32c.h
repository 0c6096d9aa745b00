// CRC-32C (Castagnoli, the checksum of iSCSI, ext4 and LevelDB): the dump's companion file
// records it. Uses the processor's crc32 instruction where it has one, a table otherwise; both
// give the same value. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tallowcask::port {

// Extends `crc` (0 for an empty input) by `count` bytes: crc32c_extend(crc32c_extend(0, a), b)
// is the CRC-32C of a followed by b. crc32c_extend(0, "123456789", 9) == 0xE3069283.
uint32_t crc32c_extend(uint32_t crc, const void* bytes, size_t count);

// The CRC-32C of a followed by b, from crc_a (of a) and crc_b (of b, `length_b` bytes long),
// without the bytes: pieces of a file checked on several threads give the file's CRC.
uint32_t crc32c_combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b);

}  // namespace tallowcask::port
