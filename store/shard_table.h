// ShardTable: the hash map of one shard, from session key to SessionRecord pointer.
//
// Keys are byte strings held without a terminator, with their length. Callers that already
// know a key's key_hash hand it in; the other lookups hash the key themselves with key_hash, so
// entries stored either way are found either way. Updating an entry only swaps its pointer;
// removing one frees the entry but never the record: records belong to the store.
//
// Ids are chosen by clients, and key_hash is trivial to collide, so a bucket whose chain grows
// past kTreeAfter entries turns into an ordered tree (by key bytes): lookups stay logarithmic
// even when every key hashes alike.
//
// Iteration runs in order of last write: add_or_update appends a new entry at the back and moves
// an updated one there, and renew() moves an entry there when its stamp is refreshed. Since
// every write stamps with the current time, the front holds the oldest stamps, which is where the
// expiry step and eviction look first. The walk uses an external position and is valid as long
// as the table is not changed; to remove entries found by a walk, collect them and remove
// afterwards.
//
// Not thread-safe: the shard's lock guards every call.
#pragma once

#include <cstdint>

#include "store/session_record.h"

namespace tallowcask {

struct TableEntry;
struct TableBucket;

struct TableKey {
  const char* bytes;  // the table's own copy; valid until its entry is removed
  uint32_t length;
};

class ShardTable {
 public:
  using Position = const TableEntry*;
  static constexpr uint32_t kInitialSize = 128;
  static constexpr uint32_t kTreeAfter = 8;

  ShardTable();
  ~ShardTable();
  ShardTable(const ShardTable&) = delete;
  ShardTable& operator=(const ShardTable&) = delete;

  // The record stored under the key, or null when it is not stored.
  SessionRecord* find(const char* key, uint32_t length, uint32_t hash) const;
  SessionRecord* find(const char* key, uint32_t length) const;

  // Adds the entry, or points an existing entry at `record`; either way the entry is last in
  // the walk afterwards. *old receives the pointer the entry held before (null for a new entry).
  // Returns 0, or -1 when the entry could not be allocated (the table is then unchanged).
  int add_or_update(const char* key, uint32_t length, uint32_t hash, SessionRecord* record,
                    SessionRecord** old);

  // The record stored under the key, or null; a stored entry moves to the back of the walk, as
  // for a write. For refreshing a stamp in place.
  SessionRecord* renew(const char* key, uint32_t length, uint32_t hash);

  // Puts the walk in order of the records' stamps, oldest first, keeping the order of equal
  // stamps (a stable merge sort of the list; allocates nothing). For a table filled in any
  // order, such as by a dump written elsewhere. Entries with a null record go first.
  void order_by_stamp();

  // Bytes the table itself holds on the process heap beyond its entries: the bucket array and
  // collision trees.
  uint64_t overhead_bytes() const;

  // Bytes the process heap takes for the entry of a key of `length` bytes.
  static uint64_t entry_bytes(uint32_t length);

  // Removes the entry and returns the record it held, or null when the key was not stored.
  SessionRecord* remove(const char* key, uint32_t length);

  uint32_t size() const { return size_; }

  Position first() const;
  static Position next(Position position);
  static bool at_end(Position position) { return position == nullptr; }
  static TableKey key_at(Position position);
  static SessionRecord* value_at(Position position);

 private:
  TableBucket& bucket_for(uint32_t hash) const;
  TableEntry* find_entry(const char* key, uint32_t length, uint32_t hash) const;
  void link_into_bucket(TableEntry* entry);
  void unlink_from_list(TableEntry* entry);
  void append_to_list(TableEntry* entry);
  void grow();

  TableBucket* buckets_;
  uint32_t bucket_count_;  // a power of two
  uint32_t shift_;         // 32 - log2(bucket_count_)
  uint32_t size_;
  uint32_t tree_nodes_;  // entries held in collision trees, for overhead_bytes
  TableEntry* head_;     // insertion-ordered list of all entries, for iteration
  TableEntry* tail_;
};

}  // namespace tallowcask
