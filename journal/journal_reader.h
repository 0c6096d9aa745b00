// JournalReader: the records of one journal file, one by one from a given offset, each checked
// against its crc, with the byte offset where each starts. What tallowcask-dump and the store's
// fill both read journals with.
//
// Bytes that are not a whole, intact record are told apart by what follows them, not by their
// size field alone (a flipped high bit makes any record claim more than the file holds): when
// a record that checks follows them, they are damage, counted, and reading resumes at that
// record, so nothing after them that can be read is lost; when none follows, they are a torn
// tail (a write a crash cut short, or one still being made) and read as kTorn.
//
// Thread rules: a reader belongs to one thread. The file may grow while it is read (another
// process appending): a record not yet whole at the end reads as kTorn and can be read again
// later from offset(). A look ahead for damage goes no further than the file's size when it
// started, so an append in progress is never taken for damage.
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

  // The damage passed over so far: how many runs of bytes that are not records, their bytes,
  // and where the first began (-1: none).
  int64_t damaged_runs() const { return damaged_runs_; }
  int64_t damaged_bytes() const { return damaged_bytes_; }
  int64_t first_damage() const { return first_damage_; }

 private:
  // Whether a whole record that checks starts at offset_ (ending at or before `limit`): 1 with
  // *size its body's size, 0 when not, -1 when the file could not be read. Leaves offset_.
  int check_here(int64_t limit, uint32_t* size);
  // From a record that does not check at offset_: the next offset, before the file's current
  // end, where a record that checks starts and is followed by another or by the end of the
  // file. 1 with *found set, 0 when there is none, -1 on failure. offset_ is left anywhere.
  int find_resume(int64_t* found);
  // Whether reading can resume at `candidate`, as find_resume() asks it: 1, 0 or -1.
  int resumes_at(int64_t candidate, int64_t limit);
  // Moves offset_ to `at`, dropping the buffer when `at` lies outside it.
  void seek(int64_t at);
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
  int64_t damaged_runs_ = 0;
  int64_t damaged_bytes_ = 0;
  int64_t first_damage_ = -1;
};

}  // namespace tallowcask
