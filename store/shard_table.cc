#include "store/shard_table.h"

#include <cstring>

#include "port/heap.h"

namespace tallowcask {
namespace {

bool same_key(const SessionRecord* record, const KeyView& key) {
  return record->hash == key.hash && record->key_length == key.length &&
         std::memcmp(record->key(), key.bytes, key.length) == 0;
}

KeyView key_of(const SessionRecord* record) {
  return {record->key(), record->key_length, record->hash};
}

uint64_t charge(const SessionRecord* record) {
  return port::heap_charge(record->allocated_size());
}

// Merges two stamp-ordered lists linked through `newer`; on equal stamps `a` goes first.
SessionRecord* merge_by_stamp(SessionRecord* a, SessionRecord* b) {
  SessionRecord* head = nullptr;
  SessionRecord** tail = &head;
  while (a != nullptr && b != nullptr) {
    SessionRecord** from = b->stamp < a->stamp ? &b : &a;
    *tail = *from;
    tail = &(*from)->newer;
    *from = (*from)->newer;
  }
  *tail = a != nullptr ? a : b;
  return head;
}

// Cuts the first `count` records off `list` and returns the rest.
SessionRecord* split_after(SessionRecord* list, uint32_t count) {
  for (uint32_t i = 1; list != nullptr && i < count; ++i)
    list = list->newer;
  if (list == nullptr)
    return nullptr;
  SessionRecord* rest = list->newer;
  list->newer = nullptr;
  return rest;
}

}  // namespace

ShardTable::ShardTable() noexcept
    : buckets_(&first_bucket_),
      bucket_count_(1),
      size_(0),
      record_bytes_(0),
      oldest_(nullptr),
      newest_(nullptr),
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

void ShardTable::append(SessionRecord* record) {
  record->older = newest_;
  record->newer = nullptr;
  (newest_ == nullptr ? oldest_ : newest_->newer) = record;
  newest_ = record;
}

void ShardTable::unlink(SessionRecord* record) {
  (record->older == nullptr ? oldest_ : record->older->newer) = record->newer;
  (record->newer == nullptr ? newest_ : record->newer->older) = record->older;
}

SessionRecord* ShardTable::find(const KeyView& key) const {
  for (SessionRecord* r = buckets_[key.hash & (bucket_count_ - 1)]; r != nullptr; r = r->chain) {
    if (same_key(r, key))
      return r;
  }
  return nullptr;
}

SessionRecord* ShardTable::swap_in(SessionRecord* record) {
  SessionRecord** link = link_of(key_of(record));
  SessionRecord* old = *link;
  if (old == nullptr) {
    record->chain = nullptr;
    ++size_;
  } else {
    record->chain = old->chain;
    unlink(old);
    record_bytes_ -= charge(old);
  }
  *link = record;
  append(record);
  record_bytes_ += charge(record);
  return old;
}

SessionRecord* ShardTable::renew(const KeyView& key) {
  SessionRecord* record = *link_of(key);
  if (record != nullptr) {
    unlink(record);
    append(record);
  }
  return record;
}

SessionRecord* ShardTable::remove(const KeyView& key) {
  SessionRecord* record = *link_of(key);
  if (record != nullptr)
    remove_record(record);
  return record;
}

void ShardTable::remove_record(SessionRecord* record) {
  SessionRecord** link = link_of(key_of(record));
  *link = record->chain;
  unlink(record);
  --size_;
  record_bytes_ -= charge(record);
}

// Bottom-up merge sort over `newer`, runs of width 1, 2, 4, ... merged in place; then the
// `older` links are rebuilt in one pass.
void ShardTable::order_by_stamp() {
  SessionRecord* list = oldest_;
  for (uint32_t width = 1; list != nullptr; width *= 2) {
    SessionRecord* merged = nullptr;
    SessionRecord** merged_tail = &merged;
    uint32_t runs = 0;
    while (list != nullptr) {
      SessionRecord* a = list;
      SessionRecord* b = split_after(a, width);
      list = split_after(b, width);
      *merged_tail = merge_by_stamp(a, b);
      while (*merged_tail != nullptr)
        merged_tail = &(*merged_tail)->newer;
      ++runs;
    }
    list = merged;
    if (runs <= 1)
      break;
  }
  oldest_ = list;
  SessionRecord* older = nullptr;
  for (SessionRecord* r = oldest_; r != nullptr; r = r->newer) {
    r->older = older;
    older = r;
  }
  newest_ = older;
}

uint64_t ShardTable::overhead_bytes() const {
  return buckets_ == &first_bucket_ ? 0 : port::heap_charge(sizeof(SessionRecord*) * bucket_count_);
}

uint32_t ShardTable::wanted_buckets() const {
  if (size_ <= bucket_count_)
    return 0;
  return bucket_count_ < kInitialBuckets ? kInitialBuckets : bucket_count_ * 2;
}

uint64_t ShardTable::growth_bytes() const {
  if (size_ + 1 <= bucket_count_)
    return 0;
  const uint32_t count = bucket_count_ < kInitialBuckets ? kInitialBuckets : bucket_count_ * 2;
  return port::heap_charge(sizeof(SessionRecord*) * count) - overhead_bytes();
}

SessionRecord** ShardTable::grow_into(SessionRecord** fresh, uint32_t count) {
  if (count <= bucket_count_)
    return fresh;
  std::memset(fresh, 0, sizeof(SessionRecord*) * count);
  for (SessionRecord* r = oldest_; r != nullptr; r = r->newer) {
    SessionRecord** head = &fresh[r->hash & (count - 1)];
    r->chain = *head;
    *head = r;
  }
  SessionRecord** old = buckets_;
  buckets_ = fresh;
  bucket_count_ = count;
  return old == &first_bucket_ ? nullptr : old;
}

}  // namespace tallowcask
