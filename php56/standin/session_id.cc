// The default session id generator: 16 random bytes as 32 lower-case hex characters.
#include "php56/engine/engine.h"
#include "php56/standin/secure_random.h"

namespace {

constexpr int kIdBytes = 16;

}  // namespace

extern "C" {

char* php_session_create_id(void** /*module_data*/, int* id_length, ThreadContext /*context*/) {
  unsigned char random[kIdBytes];
  if (!tallowcask::standin::secure_random(random, sizeof random))
    return nullptr;
  static const char kHex[] = "0123456789abcdef";
  char* id = static_cast<char*>(_emalloc(2 * kIdBytes + 1));
  for (int i = 0; i < kIdBytes; ++i) {
    id[2 * i] = kHex[random[i] >> 4];
    id[2 * i + 1] = kHex[random[i] & 0xf];
  }
  id[2 * kIdBytes] = '\0';
  if (id_length != nullptr)
    *id_length = 2 * kIdBytes;
  return id;
}

}  // extern "C"
