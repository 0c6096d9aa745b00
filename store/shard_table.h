// ShardTable: the hash table of one part of a shard (a stripe), from session key to
// SessionRecord.
//
// The records are the entries: each carries its key and the link to the next record of its
// bucket, so the table itself is one array of bucket heads. A record's hash is not kept: lookups
// bring it, and growing works it out again from the key. The table never frees or
// releases a record (records belong to the store and its reference counts) and never allocates:
// the store hands it a larger bucket array, allocated before locking, when it asks to grow (see
// wanted_buckets). Growing is optional; without it chains only get longer.
//
// Lookups take a KeyView with the key's table_hash (store/table_hash.h) worked out beforehand.
// Walks go bucket by bucket, each chain in order.
//
// For reclaiming memory without looking at every session, the table keeps a lower bound of its
// records' stamps (no record is older than oldest_stamp_bound: a table whose bound is not
// expired needs no look at all), and two cursors that go round its buckets a bounded slice at a
// time: one for the expiry step (remove_expired_slice), one for sampling eviction candidates
// (evict_sampled). Each time a cursor completes a round, the bound is set to the oldest stamp
// that round saw. Stamps count whole seconds; of two records with one stamp, the one with the
// earlier `sequence` (written first) is the older. The table also counts the heap bytes of its
// records and bucket array.
//
// Not thread-safe: the stripe's lock guards every call (the store's Stripe says so to clang).
#pragma once

#include <cstdint>
#include <limits>

#include "store/session_record.h"
#include "store/table_hash.h"

namespace tallowcask {

// A key to look up: its bytes (no terminator), their count and their table_hash.
struct KeyView {
  const char* bytes;
  uint32_t length;
  uint32_t hash;
};

class ShardTable {
 public:
  static constexpr uint32_t kFirstGrowth = 8;  // buckets after the built-in one
  static constexpr int64_t kNoStamp = std::numeric_limits<int64_t>::max();

  ShardTable() noexcept;
  ~ShardTable();  // frees the bucket array; the records are the store's to release
  ShardTable(const ShardTable&) = delete;
  ShardTable& operator=(const ShardTable&) = delete;

  // The record stored under the key, or null.
  SessionRecord* find(const KeyView& key) const;

  // Stores `record` under its own key, whose table_hash is `hash`; returns the record it
  // replaced, or null for a new key.
  SessionRecord* swap_in(SessionRecord* record, uint32_t hash);

  // Gives a stored record a new stamp and sequence (touch).
  void restamp(SessionRecord* record, int64_t stamp, uint32_t sequence);

  // Of two records, whether `a` was written before `b`: an older stamp, or the same stamp and an
  // earlier sequence.
  static bool older(const SessionRecord* a, const SessionRecord* b) {
    if (a->stamp != b->stamp)
      return a->stamp < b->stamp;
    return static_cast<int32_t>(a->sequence - b->sequence) < 0;
  }

  // Removes the key's record and returns it, or null when the key is not stored.
  SessionRecord* remove(const KeyView& key);

  // Calls fn(SessionRecord*) for every record.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (uint32_t b = 0; b < bucket_count_; ++b) {
      for (SessionRecord* r = buckets_[b]; r != nullptr; r = r->chain)
        fn(r);
    }
  }

  // Walking every bucket from the first, removes the records for which drop(record) holds and
  // puts them in out[0..capacity), stopping once out is full. Returns how many were removed;
  // *complete tells whether the walk reached the end (so nothing more is to be removed).
  template <typename Drop>
  uint32_t remove_if(Drop&& drop, SessionRecord** out, uint32_t capacity, bool* complete) {
    uint32_t removed = 0;
    uint32_t b = 0;
    for (; b < bucket_count_ && removed < capacity; ++b) {
      SessionRecord** link = &buckets_[b];
      while (*link != nullptr && removed < capacity) {
        SessionRecord* r = *link;
        if (drop(static_cast<const SessionRecord*>(r))) {
          *link = r->chain;
          forget(r);
          out[removed++] = r;
        } else {
          link = &r->chain;
        }
      }
      if (*link != nullptr)
        break;  // out is full in the middle of this bucket
    }
    *complete = b >= bucket_count_;
    return removed;
  }

  // The expiry step's slice: from the expiry cursor, over at most `buckets` buckets, removes the
  // records older than `oldest_kept` into out[0..capacity). Returns how many were removed.
  uint32_t remove_expired_slice(int64_t oldest_kept, uint32_t buckets, SessionRecord** out,
                                uint32_t capacity);

  // Eviction's sample: from the eviction cursor, looks at whole buckets until `records` records
  // are seen (or all of them) and takes the oldest of them that does not hold the key `spared`
  // (null: none spared). peek_sampled returns it; evict_sampled removes and returns it. Null
  // when there is none.
  const SessionRecord* peek_sampled(uint32_t records, const KeyView* spared);
  SessionRecord* evict_sampled(uint32_t records, const KeyView* spared);

  // No record is older than this (kNoStamp for an empty table).
  int64_t oldest_stamp_bound() const { return oldest_bound_; }

  uint32_t size() const { return size_; }
  uint32_t bucket_count() const { return bucket_count_; }

  // Heap bytes of the records stored, as the heap charges them (port::heap_charge of each
  // record's allocated_size), and of the table's own bucket array.
  uint64_t record_bytes() const { return record_bytes_; }
  uint64_t overhead_bytes() const;

  // The bucket count the table would like (kFirstGrowth, then twice the present one, once it
  // holds more than two records a bucket), or 0 when it has enough.
  uint32_t wanted_buckets() const;

  // Bytes overhead_bytes() would rise by if one more record were stored and the table then
  // grew as it would like; 0 when that record still fits the present buckets.
  uint64_t growth_bytes() const;

  // Moves every record into `fresh`, an array of `count` bucket heads (count a power of two,
  // larger than the present one), hashing each key again under `hash_key`, and returns the
  // array to free after unlocking: the old one, or `fresh` itself when the table has grown as
  // large meanwhile. Null when nothing is to be freed (the table's first, built-in bucket).
  SessionRecord** grow_into(SessionRecord** fresh, uint32_t count, const TableHashKey& hash_key);

 private:
  // A round of one cursor over the buckets: where it is, and the oldest stamp it has seen.
  struct Round {
    uint32_t bucket = 0;
    int64_t oldest = kNoStamp;
  };

  SessionRecord** link_of(const KeyView& key);
  SessionRecord** sample(uint32_t records, const KeyView* spared);
  void forget(const SessionRecord* record);  // a record unlinked from its bucket leaves the counts
  void saw(Round& round, int64_t stamp);
  void finish_round(Round& round);

  SessionRecord** buckets_;  // bucket_count_ heads; &first_bucket_ until the first growth
  uint32_t bucket_count_;    // a power of two
  uint32_t size_;
  uint64_t record_bytes_;
  int64_t oldest_bound_;
  Round expiry_;
  Round eviction_;
  SessionRecord* first_bucket_;
};

}  // namespace tallowcask
