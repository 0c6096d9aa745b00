// Joins pieces of text into one string, sized once. Messages are built with it instead of
// chains of operator+ on literals, which GCC 12 at -O3 warns of falsely (its bug 105651).
// Pure; any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tallowcask::redis {

inline std::string concat(std::initializer_list<std::string_view> pieces) {
  size_t size = 0;
  for (const std::string_view piece : pieces)
    size += piece.size();
  std::string text;
  text.reserve(size);
  for (const std::string_view piece : pieces)
    text.append(piece.data(), piece.size());
  return text;
}

}  // namespace tallowcask::redis
