/*
 * Converts a DumpSum to its companion text and back, and reads that text from a file. The writer
 * and the parser share kFirstLine, so they agree on the version line. parse_dump_sum passes one
 * cursor through parse_line for each value, which fixes the order of the lines, and demands that
 * the cursor stops exactly at the end.
 */
#include "dump/dump_sum.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "port/file.h"

namespace tallowcask {
namespace {

constexpr char kFirstLine[] = "tallowcask-dump-sum 1\n";

// Reads "<name> <digits>\n" at *p in base 10 or 16; advances *p past the line.
bool parse_line(const char** p, const char* end, const char* name, int base, uint64_t* value) {
  const size_t name_length = std::strlen(name);
  // The two extra bytes are the space and at least one byte after it, so the index below stays
  // inside the text.
  if (static_cast<size_t>(end - *p) < name_length + 2 || std::memcmp(*p, name, name_length) != 0 ||
      (*p)[name_length] != ' ')
    return false;
  const char* digit = *p + name_length + 1;
  uint64_t result = 0;
  int digits = 0;
  for (; digit < end && *digit != '\n'; ++digit, ++digits) {
    int d;
    if (*digit >= '0' && *digit <= '9')
      d = *digit - '0';
    else if (base == 16 && *digit >= 'a' && *digit <= 'f')
      d = *digit - 'a' + 10;
    else
      return false;
    // Tested before multiplying, so the result cannot wrap: in base 10, after 1844674407370955161
    // a 5 still fits (UINT64_MAX) and a 6 is refused.
    if (digits >= 20 ||
        result > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
      return false;
    result = result * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // A line without its line feed fails here. Exactly 8 hexadecimal digits means the caller's cast
  // to 32 bits loses nothing.
  if (digit == end || digits == 0 || (base == 16 && digits != 8))
    return false;
  *value = result;
  *p = digit + 1;
  return true;
}

}  // namespace

size_t format_dump_sum(const DumpSum& sum, char* buffer) {
  const int length = std::snprintf(
      buffer, kDumpSumMaxText, "%srecords %" PRIu64 "\nbytes %" PRIu64 "\ncrc32c %08" PRIx32 "\n",
      kFirstLine, sum.records, sum.bytes, sum.crc32c);
  // The longest text is 94 bytes (22 + 29 + 27 + 16), so it is not cut at kDumpSumMaxText.
  return length < 0 ? 0 : static_cast<size_t>(length);
}

bool parse_dump_sum(const char* text, size_t length, DumpSum* sum) {
  const char* p = text;
  const char* end = text + length;
  const size_t first = sizeof(kFirstLine) - 1;
  if (length < first || std::memcmp(p, kFirstLine, first) != 0)
    return false;
  p += first;
  uint64_t crc = 0;
  // Filled apart from *sum, which stays untouched when a line is refused.
  DumpSum parsed;
  if (!parse_line(&p, end, "records", 10, &parsed.records) ||
      !parse_line(&p, end, "bytes", 10, &parsed.bytes) ||
      !parse_line(&p, end, "crc32c", 16, &crc) || p != end)
    return false;
  parsed.crc32c = static_cast<uint32_t>(crc);
  *sum = parsed;
  return true;
}

int read_dump_sum(const char* sum_path, bool trusted, DumpSum* sum) {
  port::OpenRefusal refusal;
  int64_t owner;
  const port::FileHandle file = trusted ? port::open_trusted(sum_path, &refusal, &owner)
                                        : port::open_regular(sum_path, &refusal);
  if (file == port::kNoFile)
    return refusal == port::OpenRefusal::kMissing ? 0 : -1;
  char text[kDumpSumMaxText];
  size_t length = 0;
  int64_t got;
  // Short reads are joined. A longer file fills all 128 bytes and fails to parse, as no valid text
  // exceeds 94.
  while (length < sizeof(text) &&
         (got = port::read_some(file, text + length, sizeof(text) - length)) > 0)
    length += static_cast<size_t>(got);
  port::close_file(file);
  return parse_dump_sum(text, length, sum) ? 1 : -1;
}

char* dump_sum_path(const char* path) {
  const size_t length = std::strlen(path);
  // sizeof counts the terminating null, which the second copy brings along.
  auto* name = static_cast<char*>(std::malloc(length + sizeof(".sum")));
  if (name != nullptr) {
    std::memcpy(name, path, length);
    std::memcpy(name + length, ".sum", sizeof(".sum"));
  }
  return name;
}

}  // namespace tallowcask
