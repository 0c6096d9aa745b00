// ShardTable: the hash table of one shard, from session key to SessionRecord.
//
// The records are the entries: each carries its key, its hash, the link to the next record of
// its bucket and its place in the shard's walk, so the table itself is one array of bucket
// heads. The table never frees or releases a record (records belong to the store and its
// reference counts) and never allocates: the store hands it a larger bucket array, allocated
// before locking, when it asks to grow (see wanted_buckets). Growing is optional; without it
// chains only get longer.
//
// The walk runs in order of last write: swap_in puts the record it stores at the back (a new key
// or a replaced one alike), and renew moves a record there when its stamp is refreshed. Since
// every write stamps with the current time, the front holds the oldest stamps, which is where
// the expiry step and eviction look first.
//
// Lookups take a KeyView with the key's table_hash (store/table_hash.h) worked out beforehand.
// The table also keeps count of the heap bytes its records and its bucket array take.
//
// Not thread-safe: the shard's lock guards every call (the store's Shard says so to clang).
#pragma once

#include <cstdint>

#include "store/session_record.h"

namespace tallowcask {

// A key to look up: its bytes (no terminator), their count and their table_hash.
struct KeyView {
  const char* bytes;
  uint32_t length;
  uint32_t hash;
};

class ShardTable {
 public:
  static constexpr uint32_t kInitialBuckets = 128;

  ShardTable() noexcept;
  ~ShardTable();  // frees the bucket array; the records are the store's to release
  ShardTable(const ShardTable&) = delete;
  ShardTable& operator=(const ShardTable&) = delete;

  // The record stored under the key, or null.
  SessionRecord* find(const KeyView& key) const;

  // Stores `record` under its own key, last in the walk; returns the record it replaced, or null
  // for a new key.
  SessionRecord* swap_in(SessionRecord* record);

  // Moves the key's record to the back of the walk, as a write would, and returns it; null when
  // the key is not stored. For refreshing a stamp in place.
  SessionRecord* renew(const KeyView& key);

  // Removes the key's record and returns it, or null when the key is not stored.
  SessionRecord* remove(const KeyView& key);

  // Removes `record`, which must be stored here.
  void remove_record(SessionRecord* record);

  // The front of the walk (the oldest write), and the record after `record`; null at the end.
  SessionRecord* oldest() const { return oldest_; }
  static SessionRecord* newer_than(const SessionRecord* record) { return record->newer; }

  // Calls fn(SessionRecord*) for every record, in walk order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (SessionRecord* r = oldest_; r != nullptr; r = r->newer)
      fn(r);
  }

  // Walking from the front, removes the records for which drop(record) holds and puts them in
  // out[0..capacity), stopping once out is full. Returns how many were removed; *complete tells
  // whether the walk reached the end (so nothing more is to be removed).
  template <typename Drop>
  uint32_t remove_if(Drop&& drop, SessionRecord** out, uint32_t capacity, bool* complete) {
    uint32_t removed = 0;
    SessionRecord* r = oldest_;
    while (r != nullptr && removed < capacity) {
      SessionRecord* next = r->newer;
      if (drop(static_cast<const SessionRecord*>(r))) {
        remove_record(r);
        out[removed++] = r;
      }
      r = next;
    }
    *complete = r == nullptr;
    return removed;
  }

  // Puts the walk in order of the records' stamps, oldest first, keeping the order of equal
  // stamps (a stable merge sort of the list; allocates nothing). For a table filled in any
  // order, such as from a dump written elsewhere.
  void order_by_stamp();

  uint32_t size() const { return size_; }
  uint32_t bucket_count() const { return bucket_count_; }

  // Heap bytes of the records stored, as the heap charges them (port::heap_charge of each
  // record's allocated_size), and of the table's own bucket array.
  uint64_t record_bytes() const { return record_bytes_; }
  uint64_t overhead_bytes() const;

  // The bucket count the table would like (twice the present one once it holds more records
  // than buckets), or 0 when it has enough.
  uint32_t wanted_buckets() const;

  // Bytes overhead_bytes() would rise by if one more record were stored and the table then
  // grew as it would like; 0 when that record still fits the present buckets.
  uint64_t growth_bytes() const;

  // Moves every record into `fresh`, an array of `count` bucket heads (count a power of two,
  // larger than the present one), and returns the array to free after unlocking: the old one,
  // or `fresh` itself when the table has grown as large meanwhile. Null when nothing is to be
  // freed (the table's first, built-in bucket).
  SessionRecord** grow_into(SessionRecord** fresh, uint32_t count);

 private:
  SessionRecord** link_of(const KeyView& key);
  void append(SessionRecord* record);
  void unlink(SessionRecord* record);

  SessionRecord** buckets_;  // bucket_count_ heads; &first_bucket_ until the first growth
  uint32_t bucket_count_;    // a power of two
  uint32_t size_;
  uint64_t record_bytes_;
  SessionRecord* oldest_;  // the walk: oldest write first
  SessionRecord* newest_;
  SessionRecord* first_bucket_;
};

}  // namespace tallowcask
