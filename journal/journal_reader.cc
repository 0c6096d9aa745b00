#include "journal/journal_reader.h"

#include <cstring>

#include "dump/dump_format.h"
#include "port/heap.h"

namespace tallowcask {
namespace {

namespace fmt = journal_format;

// Reads go to the system in pieces of at least this size.
constexpr size_t kReadChunk = 1 << 20;

}  // namespace

// A short file counts as a journal being created only if the bytes it has agree with the start of
// the magic: an empty file gives 2, a short file with other content -1. A full-length header that
// decode_header refuses gives -1 as well.
int open_journal(const char* path, port::LogFile* file, uint64_t* generation) {
  const int rc = port::open_log(path, file);
  if (rc != 0)
    return rc;
  unsigned char header[fmt::kHeaderSize];
  const int64_t got = port::read_log_at(*file, 0, header, sizeof header);
  if (got == static_cast<int64_t>(sizeof header) && decode_header(header, generation))
    return 0;
  port::close_log(file);
  return got >= 0 && got < static_cast<int64_t>(sizeof header) &&
                 std::memcmp(header, fmt::kMagic,
                             static_cast<size_t>(got) < fmt::kMagicSize ? static_cast<size_t>(got)
                                                                        : fmt::kMagicSize) == 0
             ? 2
             : -1;
}

JournalReader::JournalReader(const port::LogFile& file, int64_t offset)
    : file_(file), offset_(offset), record_offset_(offset), buffer_start_(offset) {}

JournalReader::~JournalReader() {
  port::heap_free(buffer_);
}

bool JournalReader::fill(size_t count) {
  const auto start = static_cast<size_t>(offset_ - buffer_start_);
  if (start + count <= buffered_)
    return true;
  // Keep the unread bytes, moved to the front, and read more behind them.
  const size_t kept = buffered_ - start;
  const size_t want = count > kReadChunk ? count : kReadChunk;
  if (want > capacity_) {
    auto* bigger = static_cast<unsigned char*>(port::heap_alloc(want));
    if (bigger == nullptr) {
      failed_ = true;
      return false;
    }
    if (kept > 0)
      std::memcpy(bigger, buffer_ + start, kept);
    port::heap_free(buffer_);
    buffer_ = bigger;
    capacity_ = want;
  } else if (kept > 0 && start > 0) {
    std::memmove(buffer_, buffer_ + start, kept);
  }
  // Set before reading, so that even when the file ends early next() can tell from buffered_ how
  // many bytes lie past offset_.
  buffer_start_ = offset_;
  buffered_ = kept;
  while (buffered_ < count) {
    const int64_t got = port::read_log_at(file_, buffer_start_ + static_cast<int64_t>(buffered_),
                                          buffer_ + buffered_, capacity_ - buffered_);
    if (got < 0) {
      failed_ = true;
      return false;
    }
    if (got == 0)
      return false;
    buffered_ += static_cast<size_t>(got);
  }
  return true;
}

int JournalReader::check_here(int64_t limit, uint32_t* size) {
  if (!fill(fmt::kRecordPrefixSize))
    return failed_ ? -1 : 0;
  const unsigned char* prefix = buffer_ + (offset_ - buffer_start_);
  const uint32_t crc = dump_format::decode_u32(prefix);
  *size = dump_format::decode_u32(prefix + 4);
  if (*size < fmt::kMinBodySize || *size > fmt::kMaxBodySize)
    return 0;
  // A size past the end is checked before reading (and allocating) that much.
  if (offset_ + fmt::kRecordPrefixSize + static_cast<int64_t>(*size) > limit)
    return 0;
  if (!fill(fmt::kRecordPrefixSize + 1))
    return failed_ ? -1 : 0;
  prefix = buffer_ + (offset_ - buffer_start_);
  // The first byte of a body is its type: a cheap look before the crc, for the look ahead.
  const unsigned char type = prefix[fmt::kRecordPrefixSize];
  if (type != 'W' && type != 'T' && type != 'D' && type != 'E' && type != 'S')
    return 0;
  if (!fill(fmt::kRecordPrefixSize + *size))
    return failed_ ? -1 : 0;
  prefix = buffer_ + (offset_ - buffer_start_);
  JournalRecord record;
  return record_crc(prefix + 4, prefix + fmt::kRecordPrefixSize, *size) == crc &&
                 decode_body(prefix + fmt::kRecordPrefixSize, *size, &record)
             ? 1
             : 0;
}

void JournalReader::seek(int64_t at) {
  offset_ = at;
  if (at < buffer_start_ || at > buffer_start_ + static_cast<int64_t>(buffered_)) {
    buffer_start_ = at;
    buffered_ = 0;
  }
}

int JournalReader::resumes_at(int64_t candidate, int64_t limit) {
  seek(candidate);
  uint32_t size = 0;
  const int rc = check_here(limit, &size);
  if (rc != 1)
    return rc;
  // One more record that checks after it (or the end of the file), so that bytes inside the
  // damage that happen to check are not taken for a record on their own.
  const int64_t end = candidate + fmt::kRecordPrefixSize + static_cast<int64_t>(size);
  if (end == limit)
    return 1;
  seek(end);
  return check_here(limit, &size);
}

int JournalReader::find_resume(int64_t* found) {
  const int64_t from = offset_;
  const int64_t limit = port::log_size(file_);
  if (limit < 0 || !fill(fmt::kRecordPrefixSize)) {
    failed_ = true;
    return -1;
  }
  known_size_ = limit;
  // First where the size field says the next record starts (a flipped crc or body byte), then
  // every byte after the bad one.
  const int64_t said =
      from + fmt::kRecordPrefixSize +
      static_cast<int64_t>(dump_format::decode_u32(buffer_ + (from - buffer_start_) + 4));
  if (said > from && said < limit) {
    const int rc = resumes_at(said, limit);
    if (rc != 0) {
      *found = said;
      return rc;
    }
  }
  for (int64_t at = from + 1; at + static_cast<int64_t>(fmt::kRecordPrefixSize) <= limit; ++at) {
    if (at == said)
      continue;
    const int rc = resumes_at(at, limit);
    if (rc != 0) {
      *found = at;
      return rc;
    }
  }
  return 0;
}

ReadStep JournalReader::next(JournalRecord* record) {
  for (;;) {
    if (!fill(fmt::kRecordPrefixSize)) {
      if (failed_)
        return ReadStep::kFailed;
      return offset_ - buffer_start_ == static_cast<int64_t>(buffered_) ? ReadStep::kEnd
                                                                        : ReadStep::kTorn;
    }
    uint32_t size = 0;
    // The file's size as last asked, asked again when a record seems to run past it.
    int rc = check_here(known_size_, &size);
    if (rc == 0) {
      known_size_ = port::log_size(file_);
      if (known_size_ < 0)
        return ReadStep::kFailed;
      rc = check_here(known_size_, &size);
    }
    if (rc < 0)
      return ReadStep::kFailed;
    if (rc == 1) {
      const unsigned char* prefix = buffer_ + (offset_ - buffer_start_);
      decode_body(prefix + fmt::kRecordPrefixSize, size, record);
      record_offset_ = offset_;
      offset_ += fmt::kRecordPrefixSize + size;
      return ReadStep::kRecord;
    }
    const int64_t bad = offset_;
    int64_t resume = 0;
    const int found = find_resume(&resume);
    if (found <= 0) {
      // A torn tail: the reader stands before it again, as if it had never looked ahead.
      seek(bad);
      return found < 0 ? ReadStep::kFailed : ReadStep::kTorn;
    }
    ++damaged_runs_;
    damaged_bytes_ += resume - bad;
    if (first_damage_ < 0)
      first_damage_ = bad;
    seek(resume);
  }
}

}  // namespace tallowcask
