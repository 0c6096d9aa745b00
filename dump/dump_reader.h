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
// The bytes come from a DumpInput: by default the file itself, read piece by piece on the
// reader's thread; the loader hands it pieces that another thread read ahead
// (dump/load_pipeline.h).
//
// Thread rules: one reader belongs to one thread; so does the input it reads from, as far as
// the reader is concerned.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dump/dump_format.h"
#include "port/file.h"

namespace tallowcask {

// Where a DumpReader's bytes come from: the file front to back, piece by piece. Each piece is
// handed over with the unread end of the one before (the carry) copied right in front of it,
// so that a record's head always lies whole in one piece.
class DumpInput {
 public:
  // The most a carry holds: a record's head with the longest key.
  static constexpr size_t kMaxCarry = dump_format::kKeyLengthSize + dump_format::kMaxKeyLength +
                                      dump_format::kStampSize + dump_format::kDataLengthSize;

  virtual ~DumpInput() = default;

  // Reads on. The `carry_size` bytes at `carry` (at most kMaxCarry; they may lie in the current
  // piece, which stays readable during the call) go right before the bytes read: *piece points
  // at the carry's copy and *size counts both, whatever the result. Returns how many bytes were
  // read (more than 0), 0 at the end of the file, or -1 when a read failed: error() then says
  // why. After 0 or -1 every further call returns the same.
  virtual int64_t next(const char* carry, size_t carry_size, char** piece, size_t* size) = 0;

  // The system's reason for the failed read.
  virtual const char* error() const = 0;

  // Whether the input keeps the CRC-32C of the bytes it reads itself (off the reader's thread);
  // the reader then leaves it to the input and is handed it with adopt_crc().
  virtual bool keeps_crc() const { return false; }
};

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
  // says which. With `input` (not owned; it outlives the reader) the bytes come from there,
  // otherwise the reader reads the file itself.
  bool start(port::FileHandle file, DumpInput* input = nullptr);

  // Reads the next record's head. False at the end of the file (fault() == kNone) or at a bad
  // record (fault() says why). A file that ends one to three bytes into a key length ends there:
  // an interrupted save keeps every record before the cut.
  bool next(DumpRecordHead* head);

  // Copies the current record's data into `into` (head.length bytes). False on a fault.
  bool read_data(char* into);

  // Passes over the current record's data. False on a fault.
  bool skip_data();

  // When the current record's data lies whole in the piece at hand (the record's head always
  // does): points *key and *data at the record's key and data there, passes over the data as
  // read_data() would, and returns true. The bytes stay valid for as long as the input keeps
  // that piece (the file reader's own: until the next call of next()). False when the data runs
  // on past the piece: take it with read_data() then.
  bool data_in_place(const char** key, const char** data);

  // The caller found the current record's key stored already (or could not hold the record):
  // the record is bad and the reader stops.
  void mark_duplicate() { set_fault(DumpFault::kDuplicateKey); }
  void mark_no_memory() { set_fault(DumpFault::kNoMemory); }

  // For a caller that judges records after the reader has moved on (the loader's inserting
  // threads): the record `index` (0 for the first), which starts at byte `offset` and holds
  // `length` data bytes, is bad for `fault` (kDuplicateKey or kNoMemory). The earliest bad
  // record is the one reported: this one replaces a fault the reader found further on.
  void mark_bad_record(DumpFault fault, uint64_t index, uint64_t offset, int32_t length);

  DumpFault fault() const { return fault_; }
  uint64_t fault_offset() const { return fault_offset_; }
  uint64_t good_records() const { return good_records_; }
  uint64_t file_size() const { return static_cast<uint64_t>(size_); }
  // Bytes consumed so far, and their CRC-32C; at a clean end, the whole file's.
  uint64_t bytes_read() const { return offset_; }
  uint32_t crc() const { return crc_; }

  // The CRC-32C of every byte read, from an input that keeps it (DumpInput::keeps_crc), once
  // it has it whole.
  void adopt_crc(uint32_t crc) { crc_ = crc; }

  // One line saying what fault() is, with the lengths involved, e.g. "data length 500 runs past
  // the end of the file (12 bytes left)".
  const char* describe(char* buffer, size_t size) const;

 private:
  bool fill(size_t needed);  // at least `needed` bytes in the piece, or false at the end
  bool take(void* into, size_t count);
  void set_fault(DumpFault fault);

  port::FileHandle file_ = port::kNoFile;
  DumpInput* input_ = nullptr;
  DumpInput* own_input_ = nullptr;  // the file reader, when no input was given
  char* buffer_ = nullptr;          // the piece at hand, the input's
  size_t begin_ = 0;                // first unread byte in buffer_
  size_t end_ = 0;                  // one past the last byte of the piece
  int64_t size_ = 0;                // the file's size when it was started
  uint64_t offset_ = 0;             // bytes of the file consumed
  uint64_t file_read_ = 0;          // bytes of the file read from the system
  uint32_t crc_ = 0;
  bool read_failed_ = false;
  char read_error_[96] = "";

  char* key_ = nullptr;                 // the current record's key
  const char* key_in_place_ = nullptr;  // ... where it lies in the piece
  uint64_t record_offset_ = 0;
  uint32_t key_length_ = 0;
  int64_t data_length_ = 0;
  bool in_record_ = false;

  DumpFault fault_ = DumpFault::kNone;
  uint64_t fault_offset_ = 0;
  uint64_t good_records_ = 0;
};

}  // namespace tallowcask
