// byte_range: the struct flock that fcntl(2) takes for `length` bytes from `offset`, for the
// POSIX port's lock files and the store file's bytes that say a process is alive.
//
// Thread rules: pure.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <cstring>

namespace tallowcask::port {

inline struct flock byte_range(short type, int64_t offset, int64_t length = 1) {
  struct flock range;
  std::memset(&range, 0, sizeof range);
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(offset);
  range.l_len = static_cast<off_t>(length);
  return range;
}

}  // namespace tallowcask::port
