// SessionRecord: one stored session, shared by its stripe's table and by readers of its bytes.
//
// Reference counting (the contract every holder keeps):
// - A record is created with refs = 1: the reference its table entry will hold, from the moment
//   it is stored until its entry is replaced or removed.
// - Whoever else uses a record after leaving its stripe's lock (a fetch copying the bytes, a
//   snapshot writing it to the dump) takes one more reference while holding that lock, at
//   least shared, and drops it with release_record once done, with no lock held.
// - Any thread may drop the last reference; that thread frees the record. Nothing else frees it.
//
// What may change after a record is stored: refs (only through port::atomic_*, at any time),
// `stamp` (only under the stripe's exclusive lock; it is read under that lock, shared or
// exclusive) and, with it, `sequence`. The key, its `hash` (set when the table first stores the
// record), the bytes and their lengths never change.
//
// A record is one block on the process heap: this header, then the key's bytes, then the
// session's bytes, so a session costs one allocation and one miss to find and copy.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tallowcask {

// 32 bytes: with a 32-byte id and a few bytes of data the whole block fits an 80-byte heap chunk.
struct SessionRecord {
  int64_t stamp;        // seconds since the Unix epoch: start of the request that last wrote it
  int32_t refs;         // current holders; changed only through port::atomic_*
  int32_t length;       // number of session bytes
  uint32_t key_length;  // number of key bytes (no terminator)
  uint32_t sequence;    // when it was stored or restamped, as port::order_ticks (wrapping):
                        // orders writes within one second of `stamp`
  uint32_t hash;        // the key's table_hash, so that the table moves and removes the record
                        // without hashing its key again
  uint32_t reserved;    // zero

  const char* key() const { return reinterpret_cast<const char*>(this + 1); }
  const char* data() const { return key() + key_length; }
  char* data() { return reinterpret_cast<char*>(this + 1) + key_length; }

  // The bytes this record takes on the process heap, as requested from it.
  size_t allocated_size() const { return record_size(key_length, length); }
  static size_t record_size(uint32_t key_length, int32_t length) {
    return sizeof(SessionRecord) + key_length + static_cast<size_t>(length);
  }
};

// A new record with refs = 1 holding a copy of the key and room for `length` session bytes, not
// yet filled in. Null when length < 0 or the process heap refused.
SessionRecord* allocate_record(const char* key, uint32_t key_length, int32_t length, int64_t stamp);

// The same with a copy of `length` bytes filled in.
SessionRecord* new_record(const char* key, uint32_t key_length, const char* bytes, int32_t length,
                          int64_t stamp);

// Drops one reference; frees the record when it was the last. Returns true when this call
// freed it (so tests can check that exactly one holder does).
bool release_record(SessionRecord* record);

// Takes one more reference (see the contract above).
void retain_record(SessionRecord* record);

}  // namespace tallowcask
