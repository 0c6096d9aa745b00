#include "store/shard_table.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <string_view>

#include "port/heap.h"
#include "store/session_key.h"

namespace tallowcask {

// One entry, allocated with its key bytes directly behind it.
struct TableEntry {
  TableEntry* chain;      // next entry of the same bucket (chained buckets only)
  TableEntry* list_prev;  // insertion-ordered list of all entries
  TableEntry* list_next;
  SessionRecord* value;
  uint32_t hash;
  uint32_t length;

  char* key() { return reinterpret_cast<char*>(this + 1); }
  const char* key() const { return reinterpret_cast<const char*>(this + 1); }
  std::string_view key_view() const { return {key(), length}; }
};

// A bucket is a short chain, or, once the chain has grown past kTreeAfter, a tree ordered by
// key bytes, which keeps lookups logarithmic however many keys share a hash.
using CollisionTree = std::map<std::string_view, TableEntry*>;

struct TableBucket {
  TableEntry* chain = nullptr;
  CollisionTree* tree = nullptr;
};

namespace {

uint32_t log2_of(uint32_t power_of_two) {
  uint32_t bits = 0;
  while ((1u << bits) < power_of_two)
    ++bits;
  return bits;
}

constexpr uint32_t kGoldenRatio = 0x9E3779B1u;

bool same_key(const TableEntry* entry, const char* key, uint32_t length, uint32_t hash) {
  return entry->hash == hash && entry->length == length &&
         std::memcmp(entry->key(), key, length) == 0;
}

// Returns the number of entries moved into the tree.
uint32_t turn_into_tree(TableBucket& bucket) {
  bucket.tree = new CollisionTree;
  uint32_t moved = 0;
  for (TableEntry* entry = bucket.chain; entry != nullptr; entry = entry->chain) {
    bucket.tree->emplace(entry->key_view(), entry);
    ++moved;
  }
  bucket.chain = nullptr;
  return moved;
}

// A tree node: the balanced tree's links and colour beside the key view and entry pointer.
constexpr size_t kTreeNodeSize = 4 * sizeof(void*) + sizeof(CollisionTree::value_type);

// Merges two stamp-ordered lists (linked through list_next); on equal stamps `a` goes first.
int64_t stamp_of(const TableEntry* entry) {
  return entry->value == nullptr ? INT64_MIN : entry->value->stamp;
}

TableEntry* merge_by_stamp(TableEntry* a, TableEntry* b) {
  TableEntry head{};
  TableEntry* tail = &head;
  while (a != nullptr && b != nullptr) {
    TableEntry** from = stamp_of(b) < stamp_of(a) ? &b : &a;
    tail->list_next = *from;
    tail = *from;
    *from = (*from)->list_next;
  }
  tail->list_next = a != nullptr ? a : b;
  return head.list_next;
}

}  // namespace

ShardTable::ShardTable()
    : buckets_(new TableBucket[kInitialSize]),
      bucket_count_(kInitialSize),
      shift_(32 - log2_of(kInitialSize)),
      size_(0),
      tree_nodes_(0),
      head_(nullptr),
      tail_(nullptr) {}

ShardTable::~ShardTable() {
  for (TableEntry* entry = head_; entry != nullptr;) {
    TableEntry* next = entry->list_next;
    port::heap_free(entry);
    entry = next;
  }
  for (uint32_t i = 0; i < bucket_count_; ++i)
    delete buckets_[i].tree;
  delete[] buckets_;
}

// Fibonacci hashing spreads key_hash's weak low bits over the bucket index.
TableBucket& ShardTable::bucket_for(uint32_t hash) const {
  return buckets_[(hash * kGoldenRatio) >> shift_];
}

TableEntry* ShardTable::find_entry(const char* key, uint32_t length, uint32_t hash) const {
  const TableBucket& bucket = bucket_for(hash);
  if (bucket.tree != nullptr) {
    auto it = bucket.tree->find(std::string_view(key, length));
    return it == bucket.tree->end() ? nullptr : it->second;
  }
  for (TableEntry* entry = bucket.chain; entry != nullptr; entry = entry->chain) {
    if (same_key(entry, key, length, hash))
      return entry;
  }
  return nullptr;
}

SessionRecord* ShardTable::find(const char* key, uint32_t length, uint32_t hash) const {
  const TableEntry* entry = find_entry(key, length, hash);
  return entry == nullptr ? nullptr : entry->value;
}

SessionRecord* ShardTable::find(const char* key, uint32_t length) const {
  return find(key, length, key_hash(key, length));
}

int ShardTable::add_or_update(const char* key, uint32_t length, uint32_t hash,
                              SessionRecord* record, SessionRecord** old) {
  if (TableEntry* entry = find_entry(key, length, hash)) {
    *old = entry->value;
    entry->value = record;
    unlink_from_list(entry);
    append_to_list(entry);
    return 0;
  }
  auto* entry = static_cast<TableEntry*>(port::heap_alloc(sizeof(TableEntry) + length));
  if (entry == nullptr)
    return -1;
  *old = nullptr;
  entry->chain = nullptr;
  entry->value = record;
  entry->hash = hash;
  entry->length = length;
  std::memcpy(entry->key(), key, length);
  append_to_list(entry);
  if (++size_ > bucket_count_) {
    grow();  // relinks every entry, this one included
  } else {
    link_into_bucket(entry);
  }
  return 0;
}

void ShardTable::link_into_bucket(TableEntry* entry) {
  TableBucket& bucket = bucket_for(entry->hash);
  if (bucket.tree != nullptr) {
    bucket.tree->emplace(entry->key_view(), entry);
    ++tree_nodes_;
    return;
  }
  entry->chain = bucket.chain;
  bucket.chain = entry;
  uint32_t chain_length = 0;
  for (TableEntry* e = bucket.chain; e != nullptr; e = e->chain)
    ++chain_length;
  if (chain_length > kTreeAfter)
    tree_nodes_ += turn_into_tree(bucket);
}

SessionRecord* ShardTable::remove(const char* key, uint32_t length) {
  const uint32_t hash = key_hash(key, length);
  TableBucket& bucket = bucket_for(hash);
  TableEntry* entry = nullptr;
  if (bucket.tree != nullptr) {
    auto it = bucket.tree->find(std::string_view(key, length));
    if (it == bucket.tree->end())
      return nullptr;
    entry = it->second;
    bucket.tree->erase(it);
    --tree_nodes_;
    if (bucket.tree->empty()) {
      delete bucket.tree;
      bucket.tree = nullptr;
    }
  } else {
    TableEntry** link = &bucket.chain;
    while (*link != nullptr && !same_key(*link, key, length, hash))
      link = &(*link)->chain;
    if (*link == nullptr)
      return nullptr;
    entry = *link;
    *link = entry->chain;
  }
  SessionRecord* value = entry->value;
  unlink_from_list(entry);
  --size_;
  port::heap_free(entry);
  return value;
}

void ShardTable::unlink_from_list(TableEntry* entry) {
  (entry->list_prev == nullptr ? head_ : entry->list_prev->list_next) = entry->list_next;
  (entry->list_next == nullptr ? tail_ : entry->list_next->list_prev) = entry->list_prev;
}

void ShardTable::append_to_list(TableEntry* entry) {
  entry->list_prev = tail_;
  entry->list_next = nullptr;
  (tail_ == nullptr ? head_ : tail_->list_next) = entry;
  tail_ = entry;
}

SessionRecord* ShardTable::renew(const char* key, uint32_t length, uint32_t hash) {
  TableEntry* entry = find_entry(key, length, hash);
  if (entry == nullptr)
    return nullptr;
  unlink_from_list(entry);
  append_to_list(entry);
  return entry->value;
}

// Bottom-up merge sort over list_next, then the back links are rebuilt in one pass. Runs of
// width 1, 2, 4, ... are merged in place, so nothing is allocated.
void ShardTable::order_by_stamp() {
  if (head_ == nullptr)
    return;
  TableEntry* list = head_;
  for (uint32_t width = 1;; width *= 2) {
    TableEntry* merged = nullptr;
    TableEntry* merged_tail = nullptr;
    uint32_t runs = 0;
    while (list != nullptr) {
      TableEntry* a = list;
      TableEntry* a_end = a;
      for (uint32_t i = 1; i < width && a_end->list_next != nullptr; ++i)
        a_end = a_end->list_next;
      TableEntry* b = a_end->list_next;
      a_end->list_next = nullptr;
      TableEntry* b_end = b;
      for (uint32_t i = 1; b_end != nullptr && i < width && b_end->list_next != nullptr; ++i)
        b_end = b_end->list_next;
      list = b_end == nullptr ? nullptr : b_end->list_next;
      if (b_end != nullptr)
        b_end->list_next = nullptr;
      TableEntry* run = merge_by_stamp(a, b);
      (merged_tail == nullptr ? merged : merged_tail->list_next) = run;
      merged_tail = run;
      while (merged_tail->list_next != nullptr)
        merged_tail = merged_tail->list_next;
      ++runs;
    }
    list = merged;
    if (runs <= 1)
      break;
  }
  head_ = list;
  TableEntry* prev = nullptr;
  for (TableEntry* entry = head_; entry != nullptr; entry = entry->list_next) {
    entry->list_prev = prev;
    prev = entry;
  }
  tail_ = prev;
}

uint64_t ShardTable::overhead_bytes() const {
  return port::heap_charge(sizeof(TableBucket) * bucket_count_) +
         uint64_t{tree_nodes_} * port::heap_charge(kTreeNodeSize);
}

uint64_t ShardTable::entry_bytes(uint32_t length) {
  return port::heap_charge(sizeof(TableEntry) + length);
}

// Doubles the bucket array and relinks every entry, in insertion order.
void ShardTable::grow() {
  for (uint32_t i = 0; i < bucket_count_; ++i)
    delete buckets_[i].tree;
  tree_nodes_ = 0;
  delete[] buckets_;
  bucket_count_ *= 2;
  --shift_;
  buckets_ = new TableBucket[bucket_count_];
  for (TableEntry* entry = head_; entry != nullptr; entry = entry->list_next) {
    entry->chain = nullptr;
    link_into_bucket(entry);
  }
}

ShardTable::Position ShardTable::first() const {
  return head_;
}
ShardTable::Position ShardTable::next(Position position) {
  return position->list_next;
}
TableKey ShardTable::key_at(Position position) {
  return {position->key(), position->length};
}
SessionRecord* ShardTable::value_at(Position position) {
  return position->value;
}

}  // namespace tallowcask
