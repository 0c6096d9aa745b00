// JournalReader: the records of one journal file, one by one from a given offset, each checked
// against its crc, with the byte offset where each starts. What tallowcask-dump and the store's
// fill both read journals with.
//
// Thread rules: a reader belongs to one thread. The file may grow while it is read (another
// process appending): a record not yet whole at the end reads as kTorn and can be read again
// later from offset().
#pragma once

#include <cstddef>
#include <cstdint>

#include "journal/journal_record.h"
#include "port/log_file.h"

namespace tallowcask {

enum class ReadStep {
  kRecord,  // *record holds the next record
  kEnd,     // the file ends right after the last record
  kTorn,    // bytes follow that are not a whole, intact record: a torn or unfinished write
  kFailed,  // the system could not read the file, or no memory for a record's bytes
};

// Opens the journal at `path` and checks its header. Returns 0 with the file open and
// *generation set; 1 when there is no file; 2 when the file is shorter than a header (a journal
// being created: nothing in it yet, file left closed); -1 when it is not a journal or cannot be
// read (file left closed).
int open_journal(const char* path, port::LogFile* file, uint64_t* generation);

class JournalReader {
 public:
  // Reads the journal open in `file` (which the caller keeps open) from `offset`, a record
  // boundary: journal_format::kHeaderSize for the first record.
  JournalReader(const port::LogFile& file, int64_t offset);
  ~JournalReader();
  JournalReader(const JournalReader&) = delete;
  JournalReader& operator=(const JournalReader&) = delete;

  // The next record; its key and data point into the reader's buffer until the next call.
  ReadStep next(JournalRecord* record);

  // Where the next record starts: after the last one handed out.
  int64_t offset() const { return offset_; }
  // Where the last record handed out starts.
  int64_t record_offset() const { return record_offset_; }

 private:
  // Makes bytes [offset_, offset_ + count) available at buffer_ + (offset_ - buffer_start_);
  // false when the file ends first (or on failure, with failed_ set).
  bool fill(size_t count);

  const port::LogFile& file_;
  int64_t offset_;
  int64_t record_offset_;
  unsigned char* buffer_ = nullptr;  // process heap
  size_t capacity_ = 0;
  int64_t buffer_start_ = 0;  // the file offset of buffer_[0]
  size_t buffered_ = 0;       // valid bytes in buffer_
  int64_t known_size_ = -1;   // the file's size when last asked: it only grows while read
  bool failed_ = false;
};

}  // namespace tallowcask
