// Session ids that all share one key_hash: every id is 16 two-byte blocks, each "Ez" or "FY",
// which hash alike, so any concatenation of them collides with any other of the same length.
#pragma once

#include <string>
#include <vector>

namespace tallowcask::testing {

inline std::vector<std::string> colliding_ids(size_t count) {
  std::vector<std::string> ids;
  ids.reserve(count);
  for (size_t n = 0; n < count; ++n) {
    std::string id;
    for (int block = 0; block < 16; ++block)
      id += ((n >> block) & 1) ? "FY" : "Ez";
    ids.push_back(id);
  }
  return ids;
}

}  // namespace tallowcask::testing
