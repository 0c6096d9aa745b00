/*
 * Parses a dump front to back through a window of unread bytes, begin_ to end_, in the input's
 * current piece. start() checks the header, next() decodes a record's head and sets in_record_,
 * and reading, skipping or borrowing the data clears it again. When the window is too short,
 * fill() hands its unread rest to the input and continues in the piece it gets back. offset_
 * advances with begin_ but counts from the start of the file, so faults can be placed. A recorded
 * fault makes next() return false from then on.
 */
#include "dump/dump_reader.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "dump/dump_format.h"
#include "port/crc32c.h"
#include "port/heap.h"

namespace tallowcask {
namespace {

namespace fmt = dump_format;

// Large enough that the system is asked for few reads.
constexpr size_t kPieceSize = size_t{1} << 20;

// The file read on the reader's own thread, into one buffer: the carry is moved to the front of
// it, the next piece read in behind.
class FileInput final : public DumpInput {
 public:
  explicit FileInput(port::FileHandle file) : file_(file) {}
  ~FileInput() override { port::heap_free(buffer_); }

  // Must succeed before next() is called. The one block has room for the longest carry and, behind
  // it, a full piece.
  bool ready() {
    buffer_ = static_cast<char*>(port::heap_alloc(kMaxCarry + kPieceSize));
    return buffer_ != nullptr;
  }

  int64_t next(const char* carry, size_t carry_size, char** piece, size_t* size) override {
    // New bytes land at the fixed position kMaxCarry, so the carry is placed to end exactly there:
    // 10 carried bytes start at kMaxCarry - 10. The carry may lie in this same buffer and overlap
    // its new place, hence memmove.
    char* start = buffer_ + kMaxCarry - carry_size;
    if (carry_size > 0)
      std::memmove(start, carry, carry_size);
    *piece = start;
    *size = carry_size;
    // The carry has been moved and reported by now, so the caller can go on using it even when
    // there is nothing more to read.
    if (ended_)
      return last_;
    const int64_t got = port::read_some(file_, buffer_ + kMaxCarry, kPieceSize);
    if (got <= 0) {
      if (got < 0)
        port::describe_error(error_, sizeof(error_));
      ended_ = true;
      last_ = got < 0 ? -1 : 0;
      return last_;
    }
    *size += static_cast<size_t>(got);
    return got;
  }

  const char* error() const override { return error_; }

 private:
  port::FileHandle file_;
  char* buffer_ = nullptr;
  bool ended_ = false;  // the end was read, or a read failed
  int64_t last_ = 0;    // what next() returned then
  char error_[96] = "";
};

}  // namespace

DumpReader::~DumpReader() {
  delete own_input_;
  port::heap_free(key_);
}

// The first fault stays. Its offset is the start of the record, not the byte where the check
// failed. If the caller refuses the fifth record after taking its data, good_records_ goes from 5
// back to 4; if it refuses before, the record was not counted yet.
void DumpReader::set_fault(DumpFault fault) {
  if (fault_ != DumpFault::kNone)
    return;
  fault_ = fault;
  fault_offset_ = record_offset_;
  // A record the caller refused after its data was read is not a good one after all.
  if ((fault == DumpFault::kDuplicateKey || fault == DumpFault::kNoMemory) && !in_record_ &&
      good_records_ > 0 && offset_ > record_offset_)
    --good_records_;
  in_record_ = false;
}

void DumpReader::mark_bad_record(DumpFault fault, uint64_t index, uint64_t offset, int32_t length) {
  // With a fault after 10 good records, index 7 replaces it and leaves 7 good ones; a later report
  // for index 9 is then ignored, while one for index 3 replaces it again. Reports may thus come in
  // any order.
  if (fault_ != DumpFault::kNone && index > good_records_)
    return;  // the reader's own fault comes first
  fault_ = fault;
  fault_offset_ = offset;
  good_records_ = index;
  data_length_ = length;
  in_record_ = false;
}

bool DumpReader::start(port::FileHandle file, DumpInput* input) {
  file_ = file;
  record_offset_ = 0;
  size_ = port::file_size(file);
  if (size_ < 0) {
    read_failed_ = true;
    port::describe_error(read_error_, sizeof(read_error_));
    set_fault(DumpFault::kReadError);
    return false;
  }
  key_ = static_cast<char*>(port::heap_alloc(fmt::kMaxKeyLength));
  if (input == nullptr) {
    auto* own = new (std::nothrow) FileInput(file);
    // An input without its buffer is dropped, so that the null check below reports both failed
    // allocations as kNoMemory.
    if (own != nullptr && !own->ready()) {
      delete own;
      own = nullptr;
    }
    own_input_ = own;
    input = own;
  }
  input_ = input;
  if (input_ == nullptr || key_ == nullptr) {
    set_fault(DumpFault::kNoMemory);
    return false;
  }
  port::advise_sequential(file);
  char header[fmt::kHeaderSize];
  // A file shorter than the header makes take() fail with read_failed_ unset, which counts as a
  // bad header and not as a read error.
  if (!take(header, sizeof(header)) || std::memcmp(header, fmt::kHeader, fmt::kHeaderSize) != 0) {
    set_fault(read_failed_ ? DumpFault::kReadError : DumpFault::kHeader);
    return false;
  }
  return true;
}

bool DumpReader::fill(size_t needed) {
  // A piece may bring fewer bytes than needed, so this repeats. The carry is always shorter than
  // `needed`, which must therefore not exceed the input's kMaxCarry.
  while (end_ - begin_ < needed) {
    if (read_failed_)
      return false;
    char* piece;
    size_t size;
    const int64_t got = input_->next(buffer_ + begin_, end_ - begin_, &piece, &size);
    // Adopted before the result is checked: the input has moved the unread bytes even at the end
    // or on a failure, and the old position may be overwritten.
    buffer_ = piece;
    begin_ = 0;
    end_ = size;
    if (got <= 0) {
      if (got < 0) {
        read_failed_ = true;
        std::snprintf(read_error_, sizeof(read_error_), "%s", input_->error());
      }
      return false;
    }
    const auto n = static_cast<size_t>(got);
    // Only the last n bytes are new; the carry in front was summed when it was first read. With 10
    // carried and 100 read, the sum goes on from byte 10. In mid-file it therefore covers bytes
    // beyond offset_.
    if (!input_->keeps_crc())
      crc_ = port::crc32c_extend(crc_, buffer_ + size - n, n);
    file_read_ += n;
  }
  return true;
}

// Asks for more only when the window is empty, so data may span many pieces and nothing is
// carried. A null `into` consumes without copying. On failure, some bytes may already have been
// copied and consumed.
bool DumpReader::take(void* into, size_t count) {
  auto* out = static_cast<char*>(into);
  while (count > 0) {
    if (begin_ == end_ && !fill(1))
      return false;
    const size_t n = count < end_ - begin_ ? count : end_ - begin_;
    if (out != nullptr) {
      std::memcpy(out, buffer_ + begin_, n);
      out += n;
    }
    begin_ += n;
    offset_ += n;
    count -= n;
  }
  return true;
}

bool DumpReader::next(DumpRecordHead* head) {
  if (fault_ != DumpFault::kNone)
    return false;
  if (in_record_ && !skip_data())
    return false;
  record_offset_ = offset_;
  if (!fill(fmt::kKeyLengthSize)) {
    if (read_failed_)
      set_fault(DumpFault::kReadError);
    return false;  // the end, or a cut inside a key length: the load is complete
  }
  const uint32_t key_length = fmt::decode_u32(reinterpret_cast<unsigned char*>(buffer_ + begin_));
  const int64_t left = size_ - static_cast<int64_t>(offset_ + fmt::kKeyLengthSize);
  // Checked before the whole head is requested: the bound on the key keeps head_size within what a
  // carry can hold.
  if (!fmt::savable_key_length(key_length)) {
    key_length_ = key_length;
    set_fault(DumpFault::kKeyLength);
    return false;
  }
  if (static_cast<int64_t>(key_length) > left) {
    key_length_ = key_length;
    set_fault(DumpFault::kKeyPastEnd);
    return false;
  }
  const size_t head_size =
      fmt::kKeyLengthSize + key_length + fmt::kStampSize + fmt::kDataLengthSize;
  if (!fill(head_size)) {
    // The size check above covers the key alone, so the file may still end in a later field. With
    // a 32-byte key, 20 bytes at hand mean a cut key, 40 a cut stamp (the key ends at 36) and 46 a
    // cut data length (the stamp ends at 44).
    const size_t have = end_ - begin_;
    if (read_failed_)
      set_fault(DumpFault::kReadError);
    else if (have < fmt::kKeyLengthSize + key_length)
      set_fault(DumpFault::kKeyCut);
    else if (have < fmt::kKeyLengthSize + key_length + fmt::kStampSize)
      set_fault(DumpFault::kStampCut);
    else
      set_fault(DumpFault::kDataLengthCut);
    return false;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(buffer_ + begin_);
  key_in_place_ = buffer_ + begin_ + fmt::kKeyLengthSize;
  // Copied because reading the data may replace the piece, while head->key must last until the
  // next call.
  std::memcpy(key_, bytes + fmt::kKeyLengthSize, key_length);
  const auto stamp =
      static_cast<int64_t>(fmt::decode_u64(bytes + fmt::kKeyLengthSize + key_length));
  const auto length = static_cast<int32_t>(
      fmt::decode_u32(bytes + fmt::kKeyLengthSize + key_length + fmt::kStampSize));
  begin_ += head_size;
  offset_ += head_size;
  data_length_ = length;
  // Both checks come before the caller sees the length, so it never gets a negative one or one
  // beyond the file size taken at the start.
  if (length < 0) {
    set_fault(DumpFault::kDataLengthNegative);
    return false;
  }
  if (length > size_ - static_cast<int64_t>(offset_)) {
    set_fault(DumpFault::kDataPastEnd);
    return false;
  }
  key_length_ = key_length;
  in_record_ = true;
  head->key = key_;
  head->key_length = key_length;
  head->stamp = stamp;
  head->length = length;
  head->offset = record_offset_;
  return true;
}

// Without a current record this returns false and sets no fault. A record counts as good only here
// or in data_in_place(), once its data is whole; a length of 0 succeeds without reading.
bool DumpReader::read_data(char* into) {
  if (!in_record_)
    return false;
  if (!take(into, static_cast<size_t>(data_length_))) {
    set_fault(read_failed_ ? DumpFault::kReadError : DumpFault::kDataCut);
    return false;
  }
  in_record_ = false;
  ++good_records_;
  return true;
}

bool DumpReader::skip_data() {
  return read_data(nullptr);
}

// A false result changes nothing, so read_data() can still take the same record.
bool DumpReader::data_in_place(const char** key, const char** data) {
  if (!in_record_ || end_ - begin_ < static_cast<size_t>(data_length_))
    return false;
  *key = key_in_place_;
  *data = buffer_ + begin_;
  begin_ += static_cast<size_t>(data_length_);
  offset_ += static_cast<uint64_t>(data_length_);
  in_record_ = false;
  ++good_records_;
  return true;
}

const char* DumpReader::describe(char* buffer, size_t size) const {
  // For a key past the end, the key length is not consumed yet, so its 4 bytes are subtracted
  // below: a record at byte 80 of 100 has 16 left. For data past the end, offset_ is already
  // behind the head and `left` is used as it is.
  const long long left = size_ - static_cast<int64_t>(offset_);
  switch (fault_) {
    case DumpFault::kNone:
      std::snprintf(buffer, size, "no fault");
      break;
    case DumpFault::kHeader:
      std::snprintf(buffer, size,
                    "the file does not start with the header \"In-memory session dump\\n\"");
      break;
    case DumpFault::kKeyLength:
      std::snprintf(buffer, size, "key length %" PRIu32 " is outside 1 to %" PRIu32, key_length_,
                    fmt::kMaxKeyLength);
      break;
    case DumpFault::kKeyPastEnd:
      std::snprintf(buffer, size,
                    "key length %" PRIu32 " runs past the end of the file (%lld bytes left)",
                    key_length_, left - static_cast<long long>(fmt::kKeyLengthSize));
      break;
    case DumpFault::kKeyCut:
      std::snprintf(buffer, size, "the file ends inside the key");
      break;
    case DumpFault::kStampCut:
      std::snprintf(buffer, size, "the file ends inside the stamp");
      break;
    case DumpFault::kDataLengthCut:
      std::snprintf(buffer, size, "the file ends inside the data length");
      break;
    case DumpFault::kDataLengthNegative:
      std::snprintf(buffer, size, "data length %lld is negative",
                    static_cast<long long>(data_length_));
      break;
    case DumpFault::kDataPastEnd:
      std::snprintf(buffer, size,
                    "data length %lld runs past the end of the file (%lld bytes left)",
                    static_cast<long long>(data_length_), left);
      break;
    case DumpFault::kDataCut:
      std::snprintf(buffer, size, "the file ends inside the data (data length %lld)",
                    static_cast<long long>(data_length_));
      break;
    case DumpFault::kDuplicateKey:
      std::snprintf(buffer, size, "the record's key came before: a key is stored once");
      break;
    case DumpFault::kReadError:
      std::snprintf(buffer, size, "a read failed: %s", read_error_);
      break;
    case DumpFault::kNoMemory:
      std::snprintf(buffer, size, "out of memory for a record of %lld bytes",
                    static_cast<long long>(data_length_));
      break;
  }
  return buffer;
}

}  // namespace tallowcask
