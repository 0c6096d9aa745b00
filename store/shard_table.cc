#include "store/shard_table.h"

#include <cstring>

#include "port/heap.h"

namespace tallowcask {
namespace {

bool same_key(const SessionRecord* record, const KeyView& key) {
  return record->key_length == key.length && std::memcmp(record->key(), key.bytes, key.length) == 0;
}

uint64_t charge(const SessionRecord* record) {
  return port::heap_charge(record->allocated_size());
}

// How many records a bucket array of `count` heads may hold before the table asks to grow.
constexpr uint32_t kRecordsPerBucket = 2;

}  // namespace

ShardTable::ShardTable() noexcept
    : buckets_(&first_bucket_),
      bucket_count_(1),
      size_(0),
      record_bytes_(0),
      oldest_bound_(kNoStamp),
      first_bucket_(nullptr) {}

ShardTable::~ShardTable() {
  if (buckets_ != &first_bucket_)
    port::heap_free(buckets_);
}

// The link that points at the key's record, or the null link that ends its bucket's chain.
SessionRecord** ShardTable::link_of(const KeyView& key) {
  SessionRecord** link = &buckets_[key.hash & (bucket_count_ - 1)];
  while (*link != nullptr && !same_key(*link, key))
    link = &(*link)->chain;
  return link;
}

SessionRecord* ShardTable::find(const KeyView& key) const {
  for (SessionRecord* r = buckets_[key.hash & (bucket_count_ - 1)]; r != nullptr; r = r->chain) {
    if (same_key(r, key))
      return r;
  }
  return nullptr;
}

// A new stamp lowers the bound if it is older; the rounds under way count it too, since they may
// already have passed its bucket.
void ShardTable::restamp(SessionRecord* record, int64_t stamp, uint32_t sequence) {
  record->stamp = stamp;
  record->sequence = sequence;
  if (stamp < oldest_bound_)
    oldest_bound_ = stamp;
  saw(expiry_, stamp);
  saw(eviction_, stamp);
}

SessionRecord* ShardTable::swap_in(SessionRecord* record, uint32_t hash) {
  SessionRecord** link = link_of({record->key(), record->key_length, hash});
  SessionRecord* old = *link;
  if (old == nullptr) {
    record->chain = nullptr;
    ++size_;
  } else {
    record->chain = old->chain;
    record_bytes_ -= charge(old);
  }
  *link = record;
  record_bytes_ += charge(record);
  restamp(record, record->stamp, record->sequence);
  return old;
}

SessionRecord* ShardTable::remove(const KeyView& key) {
  SessionRecord** link = link_of(key);
  SessionRecord* record = *link;
  if (record != nullptr) {
    *link = record->chain;
    forget(record);
  }
  return record;
}

void ShardTable::forget(const SessionRecord* record) {
  record_bytes_ -= charge(record);
  if (--size_ == 0)
    oldest_bound_ = kNoStamp;
}

void ShardTable::saw(Round& round, int64_t stamp) {
  if (stamp < round.oldest)
    round.oldest = stamp;
}

// A completed round has seen every record there was, so the oldest stamp it saw is the bound.
void ShardTable::finish_round(Round& round) {
  oldest_bound_ = size_ == 0 ? kNoStamp : round.oldest;
  round = Round{};
}

// When out fills up inside a bucket, the cursor stays on that bucket for the next slice.
uint32_t ShardTable::remove_expired_slice(int64_t oldest_kept, uint32_t buckets,
                                          SessionRecord** out, uint32_t capacity) {
  uint32_t removed = 0;
  for (uint32_t visited = 0; visited < buckets; ++visited) {
    SessionRecord** link = &buckets_[expiry_.bucket];
    while (*link != nullptr) {
      SessionRecord* r = *link;
      if (r->stamp >= oldest_kept) {
        saw(expiry_, r->stamp);
        link = &r->chain;
      } else if (removed < capacity) {
        *link = r->chain;
        forget(r);
        out[removed++] = r;
      } else {
        return removed;
      }
    }
    if (++expiry_.bucket == bucket_count_)
      finish_round(expiry_);
  }
  return removed;
}

// The link to the sample's oldest record, or null.
SessionRecord** ShardTable::sample(uint32_t records, const KeyView* spared) {
  SessionRecord** oldest = nullptr;
  uint32_t seen = 0;
  const uint32_t wanted = records < size_ ? records : size_;
  for (uint32_t visited = 0; visited < bucket_count_ && seen < wanted; ++visited) {
    for (SessionRecord** link = &buckets_[eviction_.bucket]; *link != nullptr;
         link = &(*link)->chain) {
      SessionRecord* r = *link;
      ++seen;
      saw(eviction_, r->stamp);
      if ((oldest == nullptr || older(r, *oldest)) && (spared == nullptr || !same_key(r, *spared)))
        oldest = link;
    }
    if (++eviction_.bucket == bucket_count_)
      finish_round(eviction_);
  }
  return oldest;
}

const SessionRecord* ShardTable::peek_sampled(uint32_t records, const KeyView* spared) {
  SessionRecord** oldest = sample(records, spared);
  return oldest == nullptr ? nullptr : *oldest;
}

SessionRecord* ShardTable::evict_sampled(uint32_t records, const KeyView* spared) {
  SessionRecord** oldest = sample(records, spared);
  if (oldest == nullptr)
    return nullptr;
  SessionRecord* evicted = *oldest;
  *oldest = evicted->chain;
  forget(evicted);
  return evicted;
}

uint64_t ShardTable::overhead_bytes() const {
  return buckets_ == &first_bucket_ ? 0 : port::heap_charge(sizeof(SessionRecord*) * bucket_count_);
}

uint32_t ShardTable::wanted_buckets() const {
  if (size_ <= bucket_count_ * kRecordsPerBucket)
    return 0;
  return bucket_count_ < kFirstGrowth ? kFirstGrowth : bucket_count_ * 2;
}

uint64_t ShardTable::growth_bytes() const {
  if (size_ + 1 <= bucket_count_ * kRecordsPerBucket)
    return 0;
  const uint32_t count = bucket_count_ < kFirstGrowth ? kFirstGrowth : bucket_count_ * 2;
  return port::heap_charge(sizeof(SessionRecord*) * count) - overhead_bytes();
}

// Records keep their chains' order only loosely; the rounds under way start again, since the
// buckets they had passed are no longer where they were.
SessionRecord** ShardTable::grow_into(SessionRecord** fresh, uint32_t count,
                                      const TableHashKey& hash_key) {
  if (count <= bucket_count_)
    return fresh;
  std::memset(fresh, 0, sizeof(SessionRecord*) * count);
  for (uint32_t b = 0; b < bucket_count_; ++b) {
    for (SessionRecord* r = buckets_[b]; r != nullptr;) {
      SessionRecord* next = r->chain;
      const uint32_t hash = table_hash(hash_key, r->key(), r->key_length);
      SessionRecord** head = &fresh[hash & (count - 1)];
      r->chain = *head;
      *head = r;
      r = next;
    }
  }
  SessionRecord** old = buckets_;
  buckets_ = fresh;
  bucket_count_ = count;
  expiry_ = Round{};
  eviction_ = Round{};
  return old == &first_bucket_ ? nullptr : old;
}

}  // namespace tallowcask
