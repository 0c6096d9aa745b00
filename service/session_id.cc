/*
 * Accepts or refuses a session id by its length, then byte by byte.
 */
#include "service/session_id.h"

namespace tallowcask {
namespace {

// Explicit ranges, unlike isalnum, do not vary with the locale.
bool php_id_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ',' ||
         c == '-';
}

}  // namespace

bool valid_id(IdRules rules, const char* id, size_t length) {
  if (rules == IdRules::kAnyKey)
    return true;
  // The loop below would accept an empty id, so zero is refused here; 256 passes, 257 does not.
  if (length == 0 || length > kPhpIdMaxLength)
    return false;
  for (size_t i = 0; i < length; ++i) {
    if (!php_id_character(id[i]))
      return false;
  }
  return true;
}

}  // namespace tallowcask
