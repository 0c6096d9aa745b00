// DumpReader: the one reader of the dump format (dump/dump_format.h). The loader fills the store
// through it and tallowcask-dump inspects files through it, so both judge a file by the same
// rules: where a file goes bad, and why, is decided here alone.
//
// The reader goes record by record: next() reads a record's key, stamp and data length, then the
// caller takes the data with read_data() or passes over it with skip_data(). The first bad
// record stops it; fault(), fault_offset() and good_records() then say what was wrong, at which
// byte the bad record starts, and how many records before it were whole. It keeps the CRC-32C of
// every byte it read, which the companion file (dump/dump_sum.h) is checked against.
//
// Thread rules: one reader belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "port/file.h"

namespace tallowcask {

// What made a dump bad, from the first check that failed.
enum class DumpFault {
  kNone,
  kHeader,              // shorter than the header, or different from it
  kKeyLength,           // K outside 1 to the bound
  kKeyPastEnd,          // K longer than what is left of the file
  kKeyCut,              // the file ends inside the key
  kStampCut,            // ... inside the stamp
  kDataLengthCut,       // ... inside the data length
  kDataLengthNegative,  // L below 0
  kDataPastEnd,         // L longer than what is left of the file
  kDataCut,             // the file ended inside the data although its size said otherwise
  kDuplicateKey,        // the key came before (judged by the caller, see mark_duplicate)
  kReadError,           // the system failed a read
  kNoMemory,            // the process could not hold the record (judged by the caller)
};

struct DumpRecordHead {
  const char* key;      // valid until the next call of next()
  uint32_t key_length;  // 1 to dump_format::kMaxKeyLength
  int64_t stamp;
  int32_t length;   // 0 or more; read_data() or skip_data() take exactly this many bytes
  uint64_t offset;  // where the record starts in the file
};

class DumpReader {
 public:
  DumpReader() = default;
  ~DumpReader();
  DumpReader(const DumpReader&) = delete;
  DumpReader& operator=(const DumpReader&) = delete;

  // Starts reading the open file (not owned; the caller closes it) and checks the header.
  // False when the header is bad, the file's size cannot be told or memory is short: fault()
  // says which.
  bool start(port::FileHandle file);

  // Reads the next record's head. False at the end of the file (fault() == kNone) or at a bad
  // record (fault() says why). A file that ends one to three bytes into a key length ends there:
  // an interrupted save keeps every record before the cut.
  bool next(DumpRecordHead* head);

  // Copies the current record's data into `into` (head.length bytes). False on a fault.
  bool read_data(char* into);

  // Passes over the current record's data. False on a fault.
  bool skip_data();

  // The caller found the current record's key stored already (or could not hold the record):
  // the record is bad and the reader stops.
  void mark_duplicate() { set_fault(DumpFault::kDuplicateKey); }
  void mark_no_memory() { set_fault(DumpFault::kNoMemory); }

  DumpFault fault() const { return fault_; }
  uint64_t fault_offset() const { return fault_offset_; }
  uint64_t good_records() const { return good_records_; }
  uint64_t file_size() const { return static_cast<uint64_t>(size_); }
  // Bytes consumed so far, and their CRC-32C; at a clean end, the whole file's.
  uint64_t bytes_read() const { return offset_; }
  uint32_t crc() const { return crc_; }

  // One line saying what fault() is, with the lengths involved, e.g. "data length 500 runs past
  // the end of the file (12 bytes left)".
  const char* describe(char* buffer, size_t size) const;

 private:
  bool fill(size_t needed);  // at least `needed` bytes in the buffer, or false at the end
  bool take(void* into, size_t count);
  void set_fault(DumpFault fault);
  void note_read(int64_t got);  // keeps the system's reason when a read failed

  port::FileHandle file_ = port::kNoFile;
  char* buffer_ = nullptr;
  size_t begin_ = 0;        // first unread byte in buffer_
  size_t end_ = 0;          // one past the last byte read into buffer_
  int64_t size_ = 0;        // the file's size when it was started
  uint64_t offset_ = 0;     // bytes of the file consumed
  uint64_t file_read_ = 0;  // bytes of the file read from the system
  uint32_t crc_ = 0;
  bool read_failed_ = false;
  char read_error_[96] = "";

  char* key_ = nullptr;  // the current record's key
  uint64_t record_offset_ = 0;
  uint32_t key_length_ = 0;
  int64_t data_length_ = 0;
  bool in_record_ = false;

  DumpFault fault_ = DumpFault::kNone;
  uint64_t fault_offset_ = 0;
  uint64_t good_records_ = 0;
};

}  // namespace tallowcask
