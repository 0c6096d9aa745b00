#include "dump/load_pipeline.h"

#include <cstdio>
#include <cstring>

#include "port/crc32c.h"
#include "port/heap.h"

namespace tallowcask {
namespace {

// As large as the reads of the file reader (dump/dump_reader.cc): the system is asked for few.
constexpr size_t kPieceSize = size_t{1} << 20;
constexpr uint32_t kFirstListSize = 1024;

}  // namespace

LoadPipeline::LoadPipeline(SessionStore* store, port::FileHandle file, int inserters)
    : store_(store),
      file_(file),
      inserters_(inserters < 1               ? 1
                 : inserters > kMaxInserters ? kMaxInserters
                                             : inserters) {
  port::ForkRegistry<LoadPipeline>::add(this);
}

LoadPipeline::~LoadPipeline() {
  if (running_)
    finish();
  port::ForkRegistry<LoadPipeline>::remove(this);
  for (Slot& slot : slots_) {
    port::heap_free(slot.bytes);
    port::heap_free(slot.entries);
  }
}

bool LoadPipeline::start() {
  for (Slot& slot : slots_) {
    slot.bytes = static_cast<char*>(port::heap_alloc(kMaxCarry + kPieceSize));
    if (slot.bytes == nullptr)
      return false;
  }
  // The inserters first: when one cannot start, nothing has been read yet.
  int started = 0;
  while (started < inserters_ &&
         inserter_threads_[started].start([this, started] { insert_loop(started); }))
    ++started;
  if (started == inserters_ && reader_.start([this] { read_loop(); })) {
    running_ = true;
    return true;
  }
  stop_threads();
  return false;
}

// --- the reader --------------------------------------------------------------------------------

void LoadPipeline::read_loop() {
  for (uint64_t serial = 0;; ++serial) {
    Slot& slot = slots_[serial % kPieces];
    {
      port::MutexLock hold(mutex_);
      while (slot.state != SlotState::kFree && !stopping_)
        freed_.wait(mutex_);
      if (stopping_)
        return;
    }
    // A free slot is the reader's alone.
    slot.clear_list();
    const int64_t got = port::read_some(file_, slot.bytes + kMaxCarry, kPieceSize);
    if (got < 0)
      port::describe_error(slot.error, sizeof(slot.error));
    {
      port::MutexLock hold(mutex_);
      slot.serial = serial;
      slot.got = got < 0 ? -1 : got;
      slot.state = SlotState::kFilled;
    }
    filled_.notify_one();
    if (got <= 0)
      return;
  }
}

// --- the loading thread ------------------------------------------------------------------------

int64_t LoadPipeline::next(const char* carry, size_t carry_size, char** piece, size_t* size) {
  const uint64_t serial = current_ == nullptr ? 0 : current_->serial + 1;
  Slot& slot = slots_[serial % kPieces];
  bool taken = false;
  if (!ended_) {
    port::MutexLock hold(mutex_);
    while ((slot.state != SlotState::kFilled || slot.serial != serial) && !refused())
      filled_.wait(mutex_);
    taken = !refused();
    if (taken)
      slot.state = SlotState::kParsing;
  }
  if (!taken) {
    // The end, a failed read, or a refusal (whatever comes now is not stored): the piece at
    // hand stays, and the carry moves to the front of it, where the next call finds it.
    char* start = current_ == nullptr ? nullptr : current_->bytes + kMaxCarry - carry_size;
    if (carry_size > 0)
      std::memmove(start, carry, carry_size);
    *piece = start;
    *size = carry_size;
    return ended_ ? current_->got : 0;
  }
  char* start = slot.bytes + kMaxCarry - carry_size;
  if (carry_size > 0)
    std::memcpy(start, carry, carry_size);
  *piece = start;
  *size = carry_size + static_cast<size_t>(slot.got > 0 ? slot.got : 0);
  // The carry has left the piece before: that piece can go to the inserters.
  if (current_ != nullptr)
    hand_on(current_);
  current_ = &slot;
  if (slot.got <= 0) {
    ended_ = true;
    std::snprintf(error_, sizeof(error_), "%s", slot.error);
  }
  return slot.got;
}

bool LoadPipeline::add(const char* key, uint32_t key_length, const char* data, int32_t length,
                       int64_t stamp, SessionRecord* record, uint64_t index, uint64_t offset) {
  Slot& slot = *current_;
  if (slot.count == slot.capacity) {
    const uint32_t capacity = slot.capacity == 0 ? kFirstListSize : slot.capacity * 2;
    auto* grown = static_cast<Entry*>(port::heap_alloc(sizeof(Entry) * capacity));
    if (grown == nullptr) {
      if (record != nullptr)
        release_record(record);
      return false;
    }
    if (slot.count > 0)
      std::memcpy(grown, slot.entries, sizeof(Entry) * slot.count);
    port::heap_free(slot.entries);
    slot.entries = grown;
    slot.capacity = capacity;
  }
  const uint32_t hash = store_->key_view(key, key_length).hash;
  const int32_t inserter = SessionStore::stripe_in_shard(hash) % inserters_;
  const uint32_t at = slot.count++;
  slot.entries[at] = {key,    data,  record,     nullptr, index,
                      offset, stamp, key_length, length,  kEndOfList};
  if (slot.first[inserter] == kEndOfList)
    slot.first[inserter] = at;
  else
    slot.entries[slot.last[inserter]].next = at;
  slot.last[inserter] = at;
  return true;
}

void LoadPipeline::hand_on(Slot* slot) {
  {
    port::MutexLock hold(mutex_);
    slot->state = SlotState::kInserting;
    slot->pending = inserters_;
    ++handed_count_;
  }
  handed_.notify_all();
}

// --- the inserters -----------------------------------------------------------------------------

void LoadPipeline::insert_loop(int inserter) {
  for (uint64_t serial = 0;; ++serial) {
    Slot& slot = slots_[serial % kPieces];
    {
      port::MutexLock hold(mutex_);
      while (handed_count_ <= serial && !finished_)
        handed_.wait(mutex_);
      if (handed_count_ <= serial)
        return;
    }
    {
      port::MutexLock storing(storing_[inserter]);
      check_share(inserter, &slot);
      insert(inserter, &slot);
    }
    bool freed = false;
    {
      port::MutexLock hold(mutex_);
      if (--slot.pending == 0) {
        fold_crc(slot);
        // After a refusal the list may name records to take out again.
        freed = !refused();
        slot.state = freed ? SlotState::kFree : SlotState::kKept;
      }
    }
    if (freed)
      freed_.notify_one();
  }
}

void LoadPipeline::insert(int inserter, Slot* slot) {
  size_t& unprepared = unprepared_[inserter];
  for (uint32_t i = slot->first[inserter]; i != kEndOfList; i = slot->entries[i].next) {
    Entry& entry = slot->entries[i];
    if (entry.index > first_refused_.load(std::memory_order_relaxed))
      continue;
    SessionRecord* record = entry.record;
    entry.record = nullptr;
    if (record == nullptr) {
      const size_t size = SessionRecord::record_size(entry.key_length, entry.length);
      if (unprepared < size) {
        port::heap_prepare(port::kPrepareStep);
        unprepared = port::kPrepareStep;
      }
      unprepared -= size < unprepared ? size : unprepared;
      record = allocate_record(entry.key, entry.key_length, entry.length, entry.stamp);
      if (record == nullptr) {
        refuse(inserter, entry, DumpFault::kNoMemory);
        continue;
      }
      if (entry.length > 0)
        std::memcpy(record->data(), entry.data, static_cast<size_t>(entry.length));
    }
    const AddResult added = store_->add_if_absent(record);
    if (added == AddResult::kAdded) {
      entry.stored = record;
      continue;
    }
    release_record(record);
    refuse(inserter, entry,
           added == AddResult::kNoRoom ? DumpFault::kNoMemory : DumpFault::kDuplicateKey);
  }
}

// The piece's bytes read are cut into one share an inserter, of whole lanes of the hardware
// CRC where they are long enough.
void LoadPipeline::check_share(int inserter, Slot* slot) {
  const size_t read = slot->got > 0 ? static_cast<size_t>(slot->got) : 0;
  const size_t share = read / static_cast<size_t>(inserters_) & ~size_t{4095};
  const size_t begin = share * static_cast<size_t>(inserter);
  const size_t end = inserter == inserters_ - 1 ? read : begin + share;
  slot->share_crc[inserter] = port::crc32c_extend(0, slot->bytes + kMaxCarry + begin, end - begin);
}

// Pieces are passed by the last inserter in the file's order (each inserter passes them in
// that order), so the file's CRC is extended piece after piece.
void LoadPipeline::fold_crc(const Slot& slot) {
  const size_t read = slot.got > 0 ? static_cast<size_t>(slot.got) : 0;
  const size_t share = read / static_cast<size_t>(inserters_) & ~size_t{4095};
  for (int i = 0; i < inserters_; ++i) {
    const size_t length = i == inserters_ - 1 ? read - share * static_cast<size_t>(i) : share;
    crc_ = port::crc32c_combine(crc_, slot.share_crc[i], length);
  }
}

// An inserter meets its records in the file's order, so its first refusal is its earliest.
void LoadPipeline::refuse(int inserter, const Entry& entry, DumpFault fault) {
  RefusedRecord& mine = refused_[inserter];
  if (mine.fault == DumpFault::kNone)
    mine = {fault, entry.index, entry.offset, entry.length};
  uint64_t lowest = first_refused_.load();
  while (entry.index < lowest && !first_refused_.compare_exchange_weak(lowest, entry.index)) {
  }
  // The loading thread may be waiting for a piece that no free slot will now be read into.
  { port::MutexLock hold(mutex_); }
  filled_.notify_all();
}

// --- the end -----------------------------------------------------------------------------------

void LoadPipeline::stop_threads() {
  {
    port::MutexLock hold(mutex_);
    finished_ = true;
  }
  handed_.notify_all();
  for (port::Thread& thread : inserter_threads_)
    thread.join();
  {
    port::MutexLock hold(mutex_);
    stopping_ = true;
  }
  freed_.notify_all();
  reader_.join();
}

void LoadPipeline::lock_for_fork() NO_THREAD_SAFETY_ANALYSIS {
  for (port::Mutex& storing : storing_)
    storing.lock();
  mutex_.lock();
}

void LoadPipeline::unlock_after_fork() NO_THREAD_SAFETY_ANALYSIS {
  mutex_.unlock();
  for (port::Mutex& storing : storing_)
    storing.unlock();
}

uint32_t LoadPipeline::crc() {
  port::MutexLock hold(mutex_);
  return crc_;
}

RefusedRecord LoadPipeline::finish() {
  if (current_ != nullptr && current_->state == SlotState::kParsing)
    hand_on(current_);
  stop_threads();
  running_ = false;
  // Every thread is joined: the slots are this thread's alone.
  RefusedRecord first;
  for (int i = 0; i < inserters_; ++i) {
    if (refused_[i].fault != DumpFault::kNone &&
        (first.fault == DumpFault::kNone || refused_[i].index < first.index))
      first = refused_[i];
  }
  for (Slot& slot : slots_) {
    for (uint32_t i = 0; i < slot.count; ++i) {
      Entry& entry = slot.entries[i];
      if (entry.record != nullptr)
        release_record(entry.record);  // passed over after a refusal
      if (entry.stored != nullptr && first.fault != DumpFault::kNone && entry.index > first.index)
        store_->take_back(entry.stored);
      entry = {};
    }
    slot.clear_list();
  }
  return first;
}

}  // namespace tallowcask
