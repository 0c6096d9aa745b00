// The dump loader: reads the records of dump/dump_format.h one by one into the store. The first
// bad record stops the load; the records before it stay stored.
#include <cstdio>

#include "dump/dump_format.h"
#include "dump/session_dump.h"
#include "port/file.h"
#include "port/heap.h"
#include "port/message.h"

namespace tallowcask {
namespace {

namespace fmt = dump_format;

enum class Step { kNext, kEnd, kInvalid, kNoMemory };

// Reads whole fields and keeps count of how much of the file is left, so that a length can be
// checked against it before anything that size is allocated.
struct Reader {
  std::FILE* stream;
  int64_t remaining;

  bool read(void* into, size_t count) {
    if (count == 0)
      return true;
    const size_t got = std::fread(into, 1, count, stream);
    remaining -= static_cast<int64_t>(got);
    return got == count;
  }
};

// One buffer for every record's key, grown to the longest key met.
struct KeyBuffer {
  char* bytes = nullptr;
  uint32_t capacity = 0;

  ~KeyBuffer() { port::heap_free(bytes); }

  bool reserve(uint32_t length) {
    if (length <= capacity)
      return true;
    port::heap_free(bytes);
    bytes = static_cast<char*>(port::heap_alloc(length));
    capacity = bytes == nullptr ? 0 : length;
    return bytes != nullptr;
  }
};

bool read_header(Reader* in) {
  char header[fmt::kHeaderSize];
  if (!in->read(header, sizeof(header)))
    return false;
  for (uint32_t i = 0; i < fmt::kHeaderSize; ++i) {
    if (header[i] != fmt::kHeader[i])
      return false;
  }
  return true;
}

// Reads the record's data into a new record and stores it, unless the key is already stored:
// the stored session then stays as it is, the record is freed and the file is invalid.
Step load_data(SessionStore* store, Reader* in, const KeyBuffer& key, uint32_t key_length,
               int64_t stamp, int32_t length) {
  const KeyView view = store->key_view(key.bytes, key_length);
  SessionRecord* record = allocate_record(view.bytes, view.length, view.hash, length, stamp);
  if (record == nullptr)
    return Step::kNoMemory;
  if (!in->read(record->data(), static_cast<size_t>(length)) ||
      store->add_if_absent(record) != AddResult::kAdded) {
    release_record(record);
    return Step::kInvalid;
  }
  return Step::kNext;
}

// A file that ends before a whole key length is read ends the load: an interrupted dump keeps
// every record before the cut. A cut anywhere later in a record makes the file invalid, and so
// does a read error, which must not pass for the end of the file.
Step load_record(SessionStore* store, Reader* in, KeyBuffer* key) {
  unsigned char field[fmt::kStampSize];
  if (!in->read(field, fmt::kKeyLengthSize))
    return std::ferror(in->stream) ? Step::kInvalid : Step::kEnd;
  const uint32_t key_length = fmt::decode_u32(field);
  if (!fmt::savable_key_length(key_length) || key_length > in->remaining)
    return Step::kInvalid;
  if (!key->reserve(key_length))
    return Step::kNoMemory;
  if (!in->read(key->bytes, key_length) || !in->read(field, fmt::kStampSize))
    return Step::kInvalid;
  const auto stamp = static_cast<int64_t>(fmt::decode_u64(field));
  if (!in->read(field, fmt::kDataLengthSize))
    return Step::kInvalid;
  const auto length = static_cast<int32_t>(fmt::decode_u32(field));
  if (length < 0 || length > in->remaining)
    return Step::kInvalid;
  return load_data(store, in, *key, key_length, stamp, length);
}

Step load_stream(SessionStore* store, Reader* in) {
  if (!read_header(in))
    return Step::kInvalid;
  KeyBuffer key;
  Step step;
  do {
    step = load_record(store, in, &key);
  } while (step == Step::kNext);
  return step;
}

}  // namespace

int load_dump(SessionStore* store, const char* path) {
  if (path == nullptr)
    return 0;
  std::FILE* stream = port::open_for_reading(path);
  if (stream == nullptr)
    return 0;
  const int64_t size = port::file_size(stream);
  if (size < 0) {
    port::close_stream(stream);
    return 0;
  }
  Reader in{stream, size};
  const Step step = load_stream(store, &in);
  port::close_stream(stream);
  if (step == Step::kInvalid) {
    port::print_message("Invalid session file\n");
    return -1;
  }
  if (step == Step::kNoMemory) {
    port::print_message("Unable to load session data (out of memory for %s)\n", path);
    return -1;
  }
  return 0;
}

}  // namespace tallowcask
