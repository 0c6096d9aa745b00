/*
 * Fills a buffer from the system's random generator; false can leave it partly filled.
 */
#include <windows.h>

#include <bcrypt.h>

#include "php56/standin/secure_random.h"

namespace tallowcask::standin {

bool secure_random(void* out, size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (size > 0) {
    // BCryptGenRandom's length is a 32-bit ULONG, so 0x18000000 bytes take two calls: 0x10000000,
    // then 0x8000000.
    const ULONG chunk = size > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size);
    if (BCryptGenRandom(nullptr, bytes, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
      return false;
    bytes += chunk;
    size -= chunk;
  }
  return true;
}

}  // namespace tallowcask::standin
