// The dump's companion file, PATH.sum: what the save wrote, so that a load can tell a dump cut
// at a record boundary or with a changed byte from the one the save made. The dump's own bytes
// stay exactly the format of dump/dump_format.h; a dump without a companion (written by an
// older module or another tool) loads as before.
//
// The companion is four lines of ASCII text, each a name, one space and a value, in this order:
//
//   tallowcask-dump-sum 1      the format and its version
//   records N                  how many records the dump holds (decimal)
//   bytes B                    the dump's length in bytes, header included (decimal)
//   crc32c XXXXXXXX            CRC-32C of all B bytes (8 lower-case hexadecimal digits)
//
// every line ending in one line feed, nothing after the last. A save writes the dump and its
// companion to temporary files, syncs both, removes the old companion, then moves the dump and
// the new companion into place: a crash at any point leaves a dump with its own companion, or
// a dump with none, never a dump beside another save's companion.
//
// Pure functions and plain values, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tallowcask {

struct DumpSum {
  uint64_t records = 0;
  uint64_t bytes = 0;
  uint32_t crc32c = 0;
};

// The companion's bytes for `sum` into `buffer` (at least kDumpSumMaxText bytes); returns the
// length written.
inline constexpr size_t kDumpSumMaxText = 128;
size_t format_dump_sum(const DumpSum& sum, char* buffer);

// Reads a companion's text; false when it is not exactly the form above.
bool parse_dump_sum(const char* text, size_t length, DumpSum* sum);

// Reads the companion at `sum_path`: 1 read into *sum, 0 there is none, -1 it cannot be read or
// is not of the form above. `trusted` opens it as the loader opens the dump (no link followed,
// this user's or root's, nobody else may write it); otherwise any regular file is read (tools).
int read_dump_sum(const char* sum_path, bool trusted, DumpSum* sum);

// Whether what a reader read (its records, bytes and CRC-32C) is what the companion recorded.
inline bool same_dump_sum(const DumpSum& a, const DumpSum& b) {
  return a.records == b.records && a.bytes == b.bytes && a.crc32c == b.crc32c;
}

// "<path>.sum" in a fresh malloc'd string, or null when out of memory.
char* dump_sum_path(const char* path);

}  // namespace tallowcask
