// StripeTable: the hash table of one part of a shard (a stripe), from session key to
// SessionRecord.
//
// Open addressing over groups: a group is one cache line holding up to kGroupSlots record
// pointers, a tag byte for each (seven bits of the key's hash, or 0 for a free slot) and an
// overflow count. A key belongs to its home group (from the hash's low bits) and, when that is
// full, to the first group after it with room; every full group its insert passed counts it in
// `overflow`, so a lookup stops at the first group whose count is 0. A lookup therefore reads
// one line of the table and only the record whose tag matches (a wrong match: one key in 128),
// where a chained bucket would have read every record before it, each a cache miss. Removing a
// record frees its slot and takes it out of the counts it added; records never move except
// when the table grows. Counts saturate at 255 and then stay, which only lengthens lookups.
//
// The records are the entries (the table holds pointers only) and carry their key and hash, so
// growing never hashes a key again. The table never frees or releases a record (records belong
// to the store and its reference counts) and never allocates: the store hands it a larger group
// array, allocated before locking, when it asks to grow (see wanted_buckets). A table with no
// free slot refuses new keys (has_room): the store grows it first.
//
// Lookups take a KeyView with the key's table_hash (store/table_hash.h) worked out beforehand.
// Walks go group by group, each in slot order; "buckets" in this interface are groups.
//
// For reclaiming memory without looking at every session, the table keeps a lower bound of its
// records' stamps (no record is older than oldest_stamp_bound: a table whose bound is not
// expired needs no look at all), and two cursors that go round its groups a bounded slice at a
// time: one for the expiry step (remove_expired_slice), one for sampling eviction candidates
// (evict_sampled). Each time a cursor completes a round, the bound is set to the oldest stamp
// that round saw. Stamps count whole seconds; of two records with one stamp, the one with the
// earlier `sequence` (written first) is the older. The table also counts the heap bytes of its
// records and group array.
//
// Not thread-safe: the stripe's lock guards every call (the store's Stripe says so to clang).
#pragma once

#include <atomic>
#include <cstddef>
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

class StripeTable {
 public:
  static constexpr uint32_t kGroupSlots = 7;
  // The table reads only the hash's low kOwnHashBits bits (home group and tag): the rest are
  // left for its owner to pick one of several tables by.
  static constexpr uint32_t kOwnHashBits = 28;
  static constexpr uint32_t kFirstGrowth = 4;  // groups after the built-in one
  static constexpr int64_t kNoStamp = std::numeric_limits<int64_t>::max();

  struct alignas(64) Group {
    uint8_t tags[kGroupSlots];  // 0: a free slot
    uint8_t overflow;           // keys stored past this group while it was full
    SessionRecord* slots[kGroupSlots];
  };

  StripeTable() noexcept;
  ~StripeTable();  // frees the group array; the records are the store's to release
  StripeTable(const StripeTable&) = delete;
  StripeTable& operator=(const StripeTable&) = delete;

  // The record stored under the key, or null.
  SessionRecord* find(const KeyView& key) const;

  // A hint for a lookup soon to come, so that its cache miss on the table is paid before it;
  // callable with no lock held. It starts loading the key's home group from the array's address
  // and size as they were last published (atomically; a growth meanwhile only makes the hint
  // miss) and reads nothing of the array itself.
  void prefetch_home(uint32_t hash) const;

  // Whether a new key fits (a stored key can always be replaced).
  bool has_room() const { return size_ < group_count_ * kGroupSlots; }

  // Stores `record` under its own key, whose table_hash is `hash` (kept in the record), and
  // returns the record it replaced, or null for a new key, which needs has_room().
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
    for (uint32_t g = 0; g < group_count_; ++g) {
      const Group& group = groups_[g];
      for (uint32_t i = 0; i < kGroupSlots; ++i) {
        if (group.tags[i] != 0)
          fn(group.slots[i]);
      }
    }
  }

  // Walking every group from the first, removes the records for which drop(record) holds and
  // puts them in out[0..capacity), stopping when out is full and another is to be removed.
  // Returns how many were removed; *complete tells whether the walk reached the end (so
  // nothing more is to be removed).
  template <typename Drop>
  uint32_t remove_if(Drop&& drop, SessionRecord** out, uint32_t capacity, bool* complete) {
    uint32_t removed = 0;
    for (uint32_t g = 0; g < group_count_; ++g) {
      for (uint32_t i = 0; i < kGroupSlots; ++i) {
        if (groups_[g].tags[i] == 0 ||
            !drop(static_cast<const SessionRecord*>(groups_[g].slots[i])))
          continue;
        if (removed == capacity) {
          *complete = false;
          return removed;
        }
        out[removed++] = take_out(g, i);
      }
    }
    *complete = true;
    return removed;
  }

  // The expiry step's slice: from the expiry cursor, over at most `buckets` groups, removes the
  // records older than `oldest_kept` into out[0..capacity). Returns how many were removed.
  uint32_t remove_expired_slice(int64_t oldest_kept, uint32_t buckets, SessionRecord** out,
                                uint32_t capacity);

  // Eviction's sample: from the eviction cursor, looks at whole groups until `records` records
  // are seen (or all of them) and takes the oldest of them that does not hold the key `spared`
  // (null: none spared). peek_sampled returns it; evict_sampled removes and returns it. Null
  // when there is none.
  const SessionRecord* peek_sampled(uint32_t records, const KeyView* spared);
  SessionRecord* evict_sampled(uint32_t records, const KeyView* spared);

  // No record is older than this (kNoStamp for an empty table).
  int64_t oldest_stamp_bound() const { return oldest_bound_; }

  uint32_t size() const { return size_; }
  uint32_t bucket_count() const { return group_count_; }

  // Heap bytes of the records stored, as the heap charges them (port::heap_charge of each
  // record's allocated_size), and of the table's own group array.
  uint64_t record_bytes() const { return record_bytes_; }
  uint64_t overhead_bytes() const;

  // The group count the table would like once it holds more than 7/8 of its slots
  // (kFirstGrowth, then half as many again), or 0 when it has enough.
  uint32_t wanted_buckets() const;

  // The group count that holds `records` records without asking to grow.
  static uint32_t buckets_for(uint64_t records);

  // The bytes to allocate for a group array of `count` groups (it is aligned inside them).
  static size_t block_bytes(uint32_t count);

  // Bytes overhead_bytes() would rise by if one more record were stored and the table then
  // grew as it would like; 0 when that record still fits the present groups.
  uint64_t growth_bytes() const;

  // Moves every record into `fresh`, a block of block_bytes(count) bytes, as a group array of
  // `count` groups (larger than the present one), and returns the block to free after
  // unlocking: the old one, or `fresh` itself when the table has grown as large meanwhile. Null
  // when nothing is to be freed (the table's first, built-in group).
  void* grow_into(void* fresh, uint32_t count);

 private:
  // A round of one cursor over the groups: where it is, and the oldest stamp it has seen.
  struct Round {
    uint32_t bucket = 0;
    int64_t oldest = kNoStamp;
  };
  // Where a record sits.
  struct Place {
    uint32_t group;
    uint32_t slot;  // kNoSlot: nowhere
  };
  static constexpr uint32_t kNoSlot = kGroupSlots;

  uint32_t home_of(uint32_t hash) const;
  Place locate(const KeyView& key) const;
  SessionRecord* take_out(uint32_t group, uint32_t slot);
  Place sample(uint32_t records, const KeyView* spared);
  void forget(const SessionRecord* record);  // a record taken out leaves the counts
  void saw(Round& round, int64_t stamp);
  void finish_round(Round& round);

  Group* groups_;         // group_count_ groups; &first_group_ until the first growth
  void* block_;           // the heap block groups_ lies in; null for first_group_
  uint32_t group_count_;  // any count: a hash picks its home group by multiplying, not masking
  uint32_t size_;
  uint64_t record_bytes_;
  int64_t oldest_bound_;
  Round expiry_;
  Round eviction_;
  // groups_ and group_count_ as of the last growth, for prefetch_home: on a line of their own,
  // which only growth writes, so that reading them costs writers of the stripe nothing.
  alignas(64) std::atomic<Group*> hint_groups_;
  std::atomic<uint32_t> hint_count_;
  Group first_group_;
};

}  // namespace tallowcask
