/*
 * Opens a journal by checking its header, then walks its records through one heap buffer that
 * slides forward over the file. next() asks fill() first for a record's prefix and then for the
 * whole record, and both work from offset_, buffer_start_ and buffered_. The offset moves on only
 * after a record has passed its size, crc and body checks.
 */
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

ReadStep JournalReader::next(JournalRecord* record) {
  if (!fill(fmt::kRecordPrefixSize)) {
    if (failed_)
      return ReadStep::kFailed;
    // With no bytes left past offset_ the file ended on a record boundary; with 3 left, say, a
    // prefix was cut short.
    return offset_ - buffer_start_ == static_cast<int64_t>(buffered_) ? ReadStep::kEnd
                                                                      : ReadStep::kTorn;
  }
  const unsigned char* prefix = buffer_ + (offset_ - buffer_start_);
  const uint32_t crc = dump_format::decode_u32(prefix);
  const uint32_t size = dump_format::decode_u32(prefix + 4);
  if (size < fmt::kMinBodySize || size > fmt::kMaxBodySize)
    return ReadStep::kTorn;
  // A size past the end of the file is a torn write, whatever it says: check before reading
  // (and allocating) that much.
  const int64_t end = offset_ + fmt::kRecordPrefixSize + static_cast<int64_t>(size);
  // The system is asked for the size again only when a record reaches past the last known one.
  if (end > known_size_) {
    known_size_ = port::log_size(file_);
    if (known_size_ < 0)
      return ReadStep::kFailed;
    if (end > known_size_)
      return ReadStep::kTorn;
  }
  if (!fill(fmt::kRecordPrefixSize + size))
    return failed_ ? ReadStep::kFailed : ReadStep::kTorn;
  // The second fill may have moved or replaced the buffer, so the earlier prefix pointer cannot be
  // used any more.
  prefix = buffer_ + (offset_ - buffer_start_);
  const unsigned char* body = prefix + fmt::kRecordPrefixSize;
  if (record_crc(prefix + 4, body, size) != crc || !decode_body(body, size, record))
    return ReadStep::kTorn;
  record_offset_ = offset_;
  offset_ += fmt::kRecordPrefixSize + size;
  return ReadStep::kRecord;
}

}  // namespace tallowcask
