// Session ids as the service accepts them: the rules a host's ids are held to before anything is
// looked up or stored. Pure functions, safe from any thread.
#pragma once

#include <cstddef>

namespace tallowcask {

// PHP's own limit on a session id's length, in characters (its PS_MAX_SID_LENGTH).
inline constexpr size_t kPhpIdMaxLength = 256;

enum class IdRules {
  // Any id the host passes: the key is its bytes before the first NUL, of any length, the empty
  // id included. What the PHP 5.6-style host's module accepts.
  kAnyKey,
  // PHP's own, as its files handler applies them: 1 to 256 characters, each one of A-Z, a-z,
  // 0-9, ',' and '-'. A client cannot grow the store with huge ids, nor alias one session with
  // another through a NUL byte.
  kPhp,
};

// Whether the `length` bytes at `id` (followed by a NUL) pass `rules`.
bool valid_id(IdRules rules, const char* id, size_t length);

}  // namespace tallowcask
