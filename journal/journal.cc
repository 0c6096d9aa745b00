#include "journal/journal.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <shared_mutex>

#include "dump/dump_format.h"
#include "dump/session_dump.h"
#include "port/atomic.h"
#include "port/clock.h"
#include "port/file.h"
#include "port/fork.h"
#include "port/heap.h"
#include "port/message.h"

namespace tallowcask {

namespace fmt = journal_format;

// A queued record: the bytes to append, behind the header.
struct Journal::Entry {
  Entry* next;
  uint64_t sequence;
  size_t size;
  unsigned char* bytes() { return reinterpret_cast<unsigned char*>(this + 1); }
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kLockAppend = 0;   // appends, seals and repairs, exclusively
constexpr int64_t kLockCompact = 1;  // one compaction at a time
constexpr int64_t kSyncIntervalMs = 1000;
constexpr int64_t kRetryMs = 1000;               // after a failed append
constexpr int64_t kCompactionRetrySeconds = 60;  // after a failed compaction

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

uint32_t own_process() {
  return static_cast<uint32_t>(port::process_id());
}

}  // namespace

// The live journals, so that the fork handlers can reach every one.
struct JournalForkHooks {
  static std::mutex& live_mutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
  }
  static Journal*& live_head() {
    static Journal* head = nullptr;
    return head;
  }

  static void install() {
    static std::once_flag once;
    std::call_once(once, [] { port::on_fork(&prepare, &parent, &child); });
  }

  // Every lock a change or the writer may hold, so that the child does not inherit one held by
  // a thread it will not have. In the order the journal's own code nests them.
  static void prepare() {
    live_mutex().lock();
    for (Journal* j = live_head(); j != nullptr; j = j->next_live_) {
      j->fill_mutex_.lock();
      j->compaction_mutex_.lock();
      j->file_mutex_.lock();
      j->queue_mutex_.lock();
      j->queue_spin_.lock();
      j->stats_mutex_.lock();
    }
  }

  static void release_all() {
    for (Journal* j = live_head(); j != nullptr; j = j->next_live_) {
      j->stats_mutex_.unlock();
      j->queue_spin_.unlock();
      j->queue_mutex_.unlock();
      j->file_mutex_.unlock();
      j->compaction_mutex_.unlock();
      j->fill_mutex_.unlock();
    }
    live_mutex().unlock();
  }

  static void parent() { release_all(); }

  // The forking thread holds every lock and is the child's only thread.
  static void child() {
    for (Journal* j = live_head(); j != nullptr; j = j->next_live_)
      j->after_fork_in_child();
    release_all();
  }
};

void Journal::free_entries(Entry* entry) {
  while (entry != nullptr) {
    Entry* next = entry->next;
    port::heap_free(entry);
    entry = next;
  }
}

bool parse_fsync_policy(const char* text, FsyncPolicy* policy) {
  if (text == nullptr)
    return false;
  if (std::strcmp(text, "everysec") == 0)
    *policy = FsyncPolicy::kEverySecond;
  else if (std::strcmp(text, "always") == 0)
    *policy = FsyncPolicy::kAlways;
  else if (std::strcmp(text, "no") == 0)
    *policy = FsyncPolicy::kNever;
  else
    return false;
  return true;
}

Journal::Journal(SessionStore* store, const char* dump_path, const JournalOptions& options)
    : store_(store),
      dump_path_(dump_path),
      options_(options),
      own_writer_(options.writer != 0 ? options.writer : own_process()) {
  JournalForkHooks::install();
  std::lock_guard<std::mutex> live(JournalForkHooks::live_mutex());
  next_live_ = JournalForkHooks::live_head();
  JournalForkHooks::live_head() = this;
}

Journal::~Journal() {
  drain();
  {
    std::lock_guard<std::mutex> live(JournalForkHooks::live_mutex());
    for (Journal** at = &JournalForkHooks::live_head(); *at != nullptr; at = &(*at)->next_live_) {
      if (*at == this) {
        *at = next_live_;
        break;
      }
    }
  }
  port::close_log(&cursor_.file);
  close_retired(&cursor_);
  port::close_lock_file(&lock_);
  port::heap_free(batch_buffer_);
  free_entries(queue_head_);
}

// ---- Filling and following ------------------------------------------------------------------

int Journal::fill() {
  if (filled())
    return 0;
  std::lock_guard<std::mutex> once(fill_mutex_);
  if (filled())
    return 0;
  FillStats stats;
  int rc;
  {
    std::lock_guard<std::mutex> files(file_mutex_);
    rc = fill_store(store_, dump_path_.c_str(), &stats, &cursor_);
    publish_cursor();
    dump_bytes_ = port::size_at(dump_path_.c_str());
  }
  if (stats.journal == FollowResult::kTorn && stats.counts.torn_bytes > 0) {
    port::print_message(
        "tallowcask: the last %lld bytes of %s are not a whole record (a write cut short "
        "by a crash); the sessions before them are served, and the first change "
        "removes them\n",
        static_cast<long long>(stats.counts.torn_bytes), journal_path(dump_path_.c_str()).c_str());
  } else if (stats.journal == FollowResult::kFailed) {
    const int error = stats.counts.error;
    port::print_message(
        "tallowcask: could not read %s (%s); the sessions read so far are served. %s\n",
        journal_path(dump_path_.c_str()).c_str(),
        error == EPERM ? "refused: it is not a regular file of this user or root, or "
                         "others may write it"
                       : std::strerror(error),
        error == EPERM ? "Check who wrote it, then remove it or fix its owner and mode"
                       : "Check the file and its folder");
  }
  filled_.store(true, std::memory_order_release);
  return rc;
}

// Where catch_up's lock-free check looks: the handle and end of the cursor's file, under an
// epoch that is odd while they change.
void Journal::publish_cursor() {
  std::unique_lock<std::shared_mutex> watch(watch_mutex_, std::defer_lock);
  if (port::is_open(cursor_.retired) ||
      watch_handle_.load(std::memory_order_relaxed) != cursor_.file.handle) {
    watch.lock();
    close_retired(&cursor_);
  }
  watch_handle_.store(cursor_.file.handle, std::memory_order_release);
  known_end_.store(cursor_.offset, std::memory_order_release);
  awaiting_successor_.store(cursor_.sealed_to != 0, std::memory_order_release);
}

// Closes the cursor's file before another takes its place, once no catch_up looks at it.
void Journal::retire_cursor_file() {
  if (port::is_open(cursor_.retired)) {
    std::lock_guard<std::shared_mutex> watch(watch_mutex_);
    close_retired(&cursor_);
  }
  cursor_.retired = cursor_.file;
  cursor_.file = port::LogFile{};
}

void Journal::catch_up() {
  if (!filled())
    return;
  // One look at the files per interval for the whole process: a read sees what other
  // processes appended up to that long before it, and the files are not asked at every read.
  if (options_.follow_interval_us > 0) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
            .count();
    int64_t last = last_follow_check_us_.load(std::memory_order_relaxed);
    if (now - last < options_.follow_interval_us ||
        !last_follow_check_us_.compare_exchange_strong(last, now, std::memory_order_relaxed))
      return;
  }
  if (!awaiting_successor_.load(std::memory_order_acquire)) {
    std::shared_lock<std::shared_mutex> watch(watch_mutex_);
    const intptr_t handle = watch_handle_.load(std::memory_order_acquire);
    if (handle == -1) {
      watch.unlock();
      if (!port::path_exists(journal_path(dump_path_.c_str()).c_str()))
        return;  // no journal yet
    } else {
      port::LogFile file;
      file.handle = handle;
      const int64_t size = port::log_size(file);
      const int64_t known = known_end_.load(std::memory_order_acquire);
      if (size >= 0 &&
          ((size >= known && size <= own_append_end_.load(std::memory_order_acquire)) ||
           size == known || size == torn_size_.load(std::memory_order_acquire)))
        return;  // nothing appended since but this process's own append
    }
  }
  // The writer holds the files while it appends, seals or syncs, and it follows what others
  // appended itself before its next append: a read does not wait for the disk behind it.
  std::unique_lock<std::mutex> files(file_mutex_, std::try_to_lock);
  if (!files.owns_lock())
    return;
  follow_locked(nullptr);
}

void Journal::follow_locked(Entry* in_hand) {
  ReplayCounts counts;
  const FollowResult result =
      follow_journal(store_, dump_path_.c_str(), &cursor_, own_writer_, false, &counts);
  if (result == FollowResult::kTorn)
    torn_size_.store(cursor_.offset + counts.torn_bytes, std::memory_order_release);
  publish_cursor();
  if (counts.records > 0) {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    stats_.foreign_records += counts.records;
    stats_.other_writer = counts.last_foreign_writer;
  }
  if (counts.last_foreign_writer != 0)
    note_foreign(counts.last_foreign_writer);
  if (result == FollowResult::kBehind)
    refill_locked(in_hand);
}

// This process slept through a whole generation: the records it missed are gone, folded into
// the dump. Fill a fresh store from the files, put this process's own changes not yet written
// back on top, and swap it in shard by shard.
void Journal::refill_locked(Entry* in_hand) {
  SessionStore fresh;
  JournalCursor cursor;
  FillStats stats;
  fill_store(&fresh, dump_path_.c_str(), &stats, &cursor);
  auto reapply = [&fresh](Entry* entry) {
    for (; entry != nullptr; entry = entry->next) {
      JournalRecord record;
      if (decode_body(entry->bytes() + fmt::kRecordPrefixSize,
                      static_cast<uint32_t>(entry->size - fmt::kRecordPrefixSize), &record))
        apply_record(&fresh, record, nullptr);
    }
  };
  reapply(in_hand);
  {
    SpinGuard queue(queue_spin_);  // a rare path: the queue is short, and held only here
    reapply(queue_head_);
  }
  // The live store takes the fresh one's sessions, and drops those it no longer has.
  ShardSnapshot have;
  ShardSnapshot want;
  for (int32_t shard = 0; shard < kShardCount; ++shard) {
    if (store_->snapshot_shard(shard, &have) != 0 || fresh.snapshot_shard(shard, &want) != 0)
      continue;
    for (const SnapshotEntry& entry : have) {
      const std::string key(entry.record->key(), entry.record->key_length);
      if (!fresh.contains(key.c_str()))
        store_->erase(key.c_str());
    }
    for (const SnapshotEntry& entry : want) {
      const std::string key(entry.record->key(), entry.record->key_length);
      store_->put(key.c_str(), entry.record->data(), entry.record->length, entry.stamp);
    }
    have.clear();
    want.clear();
  }
  retire_cursor_file();
  close_retired(&cursor);
  cursor.retired = cursor_.retired;
  cursor_ = cursor;
  publish_cursor();
  dump_bytes_ = port::size_at(dump_path_.c_str());
  std::lock_guard<std::mutex> lock(stats_mutex_);
  ++stats_.refills;
}

void Journal::note_foreign(uint32_t writer) {
  const int64_t now = port::now_seconds();
  if (writer != foreign_writer_) {
    foreign_writer_ = writer;
    foreign_since_ = now;
    return;
  }
  if (now - foreign_since_ < options_.overlap_seconds)
    return;
  std::lock_guard<std::mutex> lock(stats_mutex_);
  if (stats_.overlap_noticed)
    return;
  stats_.overlap_noticed = true;
  port::print_message(
      "tallowcask: processes %u and %u have both served sessions from %s for over %lld "
      "s: each keeps a copy of every session in its own memory and replays the other's "
      "changes from the journal, and a session is locked only within one process; "
      "serve from a single process (php-fpm, or Apache with more than one child, "
      "splits the store)\n",
      own_writer_, writer, dump_path_.c_str(), static_cast<long long>(options_.overlap_seconds));
}

// ---- Changes --------------------------------------------------------------------------------

std::mutex& Journal::stripe_for(const char* key) {
  return stripes_[store_->key_view(key, static_cast<uint32_t>(std::strlen(key))).hash % kStripes];
}

Journal::Entry* Journal::make_entry(const JournalRecord& record) {
  const size_t size = encoded_size(record);
  auto* entry = static_cast<Entry*>(port::heap_alloc(sizeof(Entry) + size));
  if (entry == nullptr)
    return nullptr;
  entry->next = nullptr;
  entry->sequence = 0;
  entry->size = size;
  encode_record(record, entry->bytes());
  return entry;
}

namespace {

JournalRecord keyed(RecordType type, uint32_t writer, const char* key, int64_t value) {
  JournalRecord record;
  record.type = type;
  record.writer = writer;
  record.key = key;
  record.key_length = static_cast<uint32_t>(std::strlen(key));
  record.value = value;
  return record;
}

}  // namespace

// Request threads link the entry under the queue's spin lock only (a few instructions, no
// sleeping), and take queue_mutex_ only to wake an idle writer or to start one.
uint64_t Journal::enqueue(Entry* entry) {
  uint64_t sequence;
  {
    SpinGuard queue(queue_spin_);
    sequence = entry->sequence = ++queued_sequence_;
    if (queue_tail_ != nullptr)
      queue_tail_->next = entry;
    else
      queue_head_ = entry;
    queue_tail_ = entry;
  }
  if (running_writer_pid_.load(std::memory_order_acquire) != port::process_id()) {
    std::lock_guard<std::mutex> queue(queue_mutex_);
    ensure_writer();
  }
  if (writer_idle_.load(std::memory_order_seq_cst)) {
    std::lock_guard<std::mutex> queue(queue_mutex_);
    queue_wake_.notify_one();
  }
  return sequence;
}

bool Journal::has_queued() {
  SpinGuard queue(queue_spin_);
  return queue_head_ != nullptr;
}

void Journal::ensure_writer() {
  const int64_t pid = port::process_id();
  if (writer_running_ && writer_pid_ == pid)
    return;
  try {
    writer_ = new std::thread(&Journal::writer_loop, this);
    writer_running_ = true;
    writer_pid_ = pid;
    running_writer_pid_.store(pid, std::memory_order_release);
  } catch (...) {
    // No thread: the records wait in the queue; the next change tries again.
    writer_ = nullptr;
  }
}

bool Journal::wait_durable(uint64_t sequence) {
  std::unique_lock<std::mutex> queue(queue_mutex_);
  const bool synced = options_.fsync != FsyncPolicy::kNever;
  if (sequence > urgent_sequence_)
    urgent_sequence_ = sequence;
  queue_wake_.notify_one();
  return durable_wake_.wait_for(queue, std::chrono::milliseconds(options_.durable_wait_ms), [&] {
    return (synced ? durable_sequence_ : written_sequence_) >= sequence;
  });
}

int Journal::write(const char* key, const char* bytes, int32_t length, int64_t stamp,
                   int64_t oldest_kept) {
  JournalRecord record = keyed(RecordType::kWrite, own_writer_, key, stamp);
  record.data = bytes;
  record.data_length = length;
  Entry* entry = make_entry(record);
  if (entry == nullptr)
    return -1;
  uint64_t sequence;
  {
    std::lock_guard<std::mutex> stripe(stripe_for(key));
    if (const int rc = store_->put(key, bytes, length, stamp, oldest_kept); rc != 0) {
      port::heap_free(entry);
      return rc;
    }
    sequence = enqueue(entry);
  }
  if (options_.fsync == FsyncPolicy::kAlways)
    return wait_durable(sequence) ? 0 : -1;
  return 0;
}

int Journal::touch(const char* key, const char* bytes, int32_t length, int64_t stamp,
                   int64_t oldest_kept) {
  const auto key_length = static_cast<uint32_t>(std::strlen(key));
  uint64_t sequence = 0;
  {
    std::lock_guard<std::mutex> stripe(stripe_for(key));
    // The stored record, held by a reference so that its bytes can be compared unlocked; an
    // expired one is never refreshed (retain passes it over, its stamp read under the lock).
    SessionRecord* record = store_->retain(key, oldest_kept);
    const bool same =
        record != nullptr && record->length == length &&
        (length == 0 || std::memcmp(record->data(), bytes, static_cast<size_t>(length)) == 0);
    bool restamped = false;
    bool changed = false;
    if (same) {
      int64_t previous = 0;
      restamped = store_->restamp(key, key_length, record, stamp, &previous);
      changed = restamped && previous != stamp;
    }
    if (record != nullptr)
      release_record(record);
    if (restamped) {
      if (!changed)
        return 0;
      Entry* entry = make_entry(keyed(RecordType::kTouch, own_writer_, key, stamp));
      if (entry == nullptr)
        return 0;  // only a stamp is not journaled: the session itself is
      sequence = enqueue(entry);
    } else {
      JournalRecord full = keyed(RecordType::kWrite, own_writer_, key, stamp);
      full.data = bytes;
      full.data_length = length;
      Entry* entry = make_entry(full);
      if (entry == nullptr)
        return -1;
      if (const int rc = store_->put(key, bytes, length, stamp, oldest_kept); rc != 0) {
        port::heap_free(entry);
        return rc;
      }
      sequence = enqueue(entry);
    }
  }
  if (options_.fsync == FsyncPolicy::kAlways)
    return wait_durable(sequence) ? 0 : -1;
  return 0;
}

int Journal::destroy(const char* key) {
  Entry* entry = make_entry(keyed(RecordType::kDestroy, own_writer_, key, 0));
  if (entry == nullptr)
    return -1;
  uint64_t sequence;
  {
    std::lock_guard<std::mutex> stripe(stripe_for(key));
    store_->erase(key);
    sequence = enqueue(entry);
  }
  return wait_durable(sequence) ? 0 : -1;
}

void Journal::expired(int64_t oldest_kept) {
  JournalRecord record;
  record.type = RecordType::kExpiry;
  record.writer = own_writer_;
  record.value = oldest_kept;
  if (Entry* entry = make_entry(record))
    enqueue(entry);
}

// ---- The writer thread ----------------------------------------------------------------------

void Journal::writer_loop() {
  {
    std::lock_guard<std::mutex> files(file_mutex_);
    last_name_check_ms_ = 0;  // a writer's first append checks the journal's name
  }
  int64_t last_sync = now_ms();
  bool dirty = false;
  std::unique_lock<std::mutex> queue(queue_mutex_);
  for (;;) {
    const auto sync_due = [&] {
      return dirty && options_.fsync == FsyncPolicy::kEverySecond &&
             now_ms() - last_sync >= kSyncIntervalMs;
    };
    const auto compaction_done = [&] {
      return compacting_ && compaction_result_.load(std::memory_order_acquire) != 1;
    };
    // Idle is announced before the queue is looked at, and a change looks at idle after
    // queueing: one of the two always sees the other.
    while (!stopping_ && urgent_sequence_ <= durable_sequence_ && !sync_due() &&
           !compaction_done()) {
      writer_idle_.store(true, std::memory_order_seq_cst);
      if (has_queued())
        break;
      queue_wake_.wait_for(queue, std::chrono::milliseconds(dirty || compacting_ ? 100 : 1000));
      writer_idle_.store(false, std::memory_order_seq_cst);
    }
    writer_idle_.store(false, std::memory_order_seq_cst);
    // Group commit: give the request threads a moment to queue more, so that one append (and
    // one wake-up) carries many records. Not when a change waits for the disk, or at a stop.
    if (options_.gather_us > 0 && options_.fsync != FsyncPolicy::kAlways && has_queued()) {
      queue_wake_.wait_for(queue, std::chrono::microseconds(options_.gather_us),
                           [&] { return stopping_ || urgent_sequence_ > durable_sequence_; });
    }
    Entry* batch;
    uint64_t last;
    {
      SpinGuard spin(queue_spin_);
      batch = queue_head_;
      last = queued_sequence_;
      queue_head_ = queue_tail_ = nullptr;
    }
    const bool stop = stopping_;
    const bool urgent = urgent_sequence_ > durable_sequence_;
    queue.unlock();

    bool wrote = batch == nullptr;
    if (batch != nullptr) {
      wrote = write_batch(batch);
      if (wrote) {
        free_entries(batch);
        dirty = true;
      }
    }
    bool synced = false;
    bool sync_failed = false;
    if (wrote && dirty &&
        (options_.fsync == FsyncPolicy::kAlways || sync_due() ||
         (urgent && options_.fsync != FsyncPolicy::kNever) ||
         (stop && options_.fsync != FsyncPolicy::kNever))) {
      std::lock_guard<std::mutex> files(file_mutex_);
      if (port::is_open(cursor_.file) && port::sync_log(cursor_.file) == 0) {
        synced = true;
        dirty = false;
        last_sync = now_ms();
        std::lock_guard<std::mutex> lock(stats_mutex_);
        ++stats_.syncs;
      } else {
        sync_failed = true;
        report("fsync", journal_path(dump_path_.c_str()));
      }
    }
    {
      std::lock_guard<std::mutex> files(file_mutex_);
      if (compaction_done())
        finish_compaction();
      else if (wrote && want_compaction())
        begin_compaction();
    }

    queue.lock();
    if (!wrote) {
      // Put the batch back in front of whatever came meanwhile, and try again in a while.
      Entry* tail = batch;
      while (tail->next != nullptr)
        tail = tail->next;
      {
        SpinGuard spin(queue_spin_);
        tail->next = queue_head_;
        if (queue_head_ == nullptr)
          queue_tail_ = tail;
        queue_head_ = batch;
      }
      if (stop) {
        stopping_ = false;
        writer_running_ = false;
        running_writer_pid_.store(0, std::memory_order_release);
        durable_wake_.notify_all();
        return;  // the records stay queued; a later change starts a writer that retries
      }
      queue_wake_.wait_for(queue, std::chrono::milliseconds(kRetryMs));
      continue;
    }
    written_sequence_ = last > written_sequence_ ? last : written_sequence_;
    if (synced || options_.fsync == FsyncPolicy::kNever)
      durable_sequence_ = written_sequence_;
    durable_wake_.notify_all();
    if (stop && !has_queued()) {
      queue.unlock();
      {
        std::lock_guard<std::mutex> files(file_mutex_);
        if (compacting_)
          finish_compaction();  // waits for the dump being written
      }
      queue.lock();
      writer_running_ = false;
      running_writer_pid_.store(0, std::memory_order_release);
      return;
    }
    if (sync_failed)
      queue_wake_.wait_for(queue, std::chrono::milliseconds(kRetryMs));
  }
}

bool Journal::open_lock() {
  if (lock_.handle != -1)
    return true;
  if (port::open_lock_file(lock_path(dump_path_.c_str()).c_str(), &lock_) == 0)
    return true;
  report("open", lock_path(dump_path_.c_str()));
  return false;
}

// Once per run of failures: the next success (an append) allows the next message.
void Journal::report(const char* step, const std::string& path) {
  const int error = errno;
  if (reported_append_failure_)
    return;
  reported_append_failure_ = true;
  port::print_message(
      "tallowcask: cannot keep the journal (%s failed for %s: %s): changes stay in this "
      "process's memory and are written once it works again, a crash loses them "
      "meanwhile; check that the folder exists and is writable and the disk not full\n",
      step, path.c_str(), std::strerror(error));
}

bool Journal::write_batch(Entry* batch) {
  size_t total = 0;
  for (Entry* e = batch; e != nullptr; e = e->next)
    total += e->size;
  std::lock_guard<std::mutex> files(file_mutex_);
  if (total > batch_capacity_) {
    port::heap_free(batch_buffer_);
    batch_buffer_ = static_cast<unsigned char*>(port::heap_alloc(total));
    batch_capacity_ = batch_buffer_ == nullptr ? 0 : total;
    if (batch_buffer_ == nullptr)
      return false;
  }
  size_t at = 0;
  for (Entry* e = batch; e != nullptr; e = e->next) {
    std::memcpy(batch_buffer_ + at, e->bytes(), e->size);
    at += e->size;
  }
  if (!open_lock())
    return false;
  if (port::lock_slot(lock_, kLockAppend, port::LockMode::kExclusive, true) != 0) {
    report("lock", lock_path(dump_path_.c_str()));
    return false;
  }
  bool ok = ensure_active(batch);
  // While slot 0 is held no one else appends: a size up to this append's end is this append.
  if (ok)
    own_append_end_.store(cursor_.offset + static_cast<int64_t>(total), std::memory_order_release);
  if (ok && port::append_log(cursor_.file, batch_buffer_, total) != 0) {
    report("write", journal_path(dump_path_.c_str()));
    // A part of the batch may be in the file: cut it off, so that it is not read as torn.
    port::truncate_log(cursor_.file, cursor_.offset);
    ok = false;
  }
  if (ok) {
    cursor_.offset += static_cast<int64_t>(total);
    publish_cursor();
    reported_append_failure_ = false;
  }
  port::unlock_slot(lock_, kLockAppend);
  if (ok) {
    int64_t count = 0;
    for (Entry* e = batch; e != nullptr; e = e->next)
      ++count;
    std::lock_guard<std::mutex> lock(stats_mutex_);
    stats_.records_written += count;
    stats_.bytes_written += static_cast<int64_t>(total);
  }
  return ok;
}

// With slot 0 held: follows to the end of the chain, creates the journal (or the successor of a
// seal whose compaction died) when there is none, and removes a torn last record.
bool Journal::ensure_active(Entry* in_hand) {
  // Nothing appended by others since this process's last append (the common case): no read.
  if (!port::is_open(cursor_.file) || cursor_.sealed_to != 0 ||
      port::log_size(cursor_.file) != cursor_.offset)
    follow_locked(in_hand);
  const int64_t now = now_ms();
  const bool check_name = now - last_name_check_ms_ >= 1000;
  if (check_name)
    last_name_check_ms_ = now;
  if (check_name && port::is_open(cursor_.file) && cursor_.sealed_to == 0 && !cursor_.next_file &&
      !port::same_log(cursor_.file, journal_path(dump_path_.c_str()).c_str())) {
    // Someone removed or replaced the journal this process appends to: what it held is lost
    // to every other reader. This process's store still has it all: write it to a new dump,
    // then start a new journal (its changes from here on go there).
    port::print_message(
        "tallowcask: %s was removed or replaced while in use; this process writes its "
        "sessions to a new dump and starts a new journal\n",
        journal_path(dump_path_.c_str()).c_str());
    if (save_dump(store_, dump_path_.c_str()) != 0)
      return false;  // the writer has said why; appends wait and the next batch tries again
    retire_cursor_file();
    cursor_ = JournalCursor{cursor_.file, 0, 0, 0, false, cursor_.retired};
    publish_cursor();
    dump_bytes_ = port::size_at(dump_path_.c_str());
  }
  if (port::is_open(cursor_.file) && cursor_.sealed_to == 0) {
    const int64_t size = port::log_size(cursor_.file);
    if (size < 0) {
      report("read", journal_path(dump_path_.c_str()));
      return false;
    }
    if (size > cursor_.offset) {
      // No one appends while slot 0 is held: what follows the last whole record is a write that
      // a crash cut short (cut off), or damage (kept aside).
      unsigned char prefix[fmt::kRecordPrefixSize];
      const bool torn = port::read_log_at(cursor_.file, cursor_.offset, prefix, sizeof prefix) <
                            static_cast<int64_t>(sizeof prefix) ||
                        cursor_.offset + fmt::kRecordPrefixSize +
                                static_cast<int64_t>(dump_format::decode_u32(prefix + 4)) >=
                            size;
      const std::string path = cursor_.next_file ? next_journal_path(dump_path_.c_str())
                                                 : journal_path(dump_path_.c_str());
      if (!torn) {
        // A whole record that does not check, with more behind it: damage, and the records
        // after it may be good. Keep the file as it is for an operator, write this process's
        // sessions to a new dump, and start a new journal.
        const std::string aside = path + ".damaged";
        if (port::move_aside(path.c_str(), aside.c_str()) != 0) {
          report("keep aside", path);
          return false;  // appends wait: nothing is written behind the damage
        }
        port::print_message(
            "tallowcask: %s is damaged at byte %lld (%lld bytes after it cannot be read); it is "
            "kept as %s, and this process writes its sessions to a new dump and journal\n",
            path.c_str(), static_cast<long long>(cursor_.offset),
            static_cast<long long>(size - cursor_.offset), aside.c_str());
        if (save_dump(store_, dump_path_.c_str()) != 0)
          return false;
        retire_cursor_file();
        cursor_ = JournalCursor{cursor_.file, 0, 0, 0, false, cursor_.retired};
        publish_cursor();
        torn_size_.store(-1, std::memory_order_release);
        dump_bytes_ = port::size_at(dump_path_.c_str());
        port::remove_log(next_journal_path(dump_path_.c_str()).c_str());
        return ensure_active(in_hand);
      }
      port::print_message(
          "tallowcask: removed %lld bytes after the last whole record of %s (a write cut short "
          "by a crash)\n",
          static_cast<long long>(size - cursor_.offset), path.c_str());
      if (port::truncate_log(cursor_.file, cursor_.offset) != 0) {
        report("truncate", journal_path(dump_path_.c_str()));
        return false;
      }
      torn_size_.store(-1, std::memory_order_release);
    }
    return true;
  }
  // No journal yet, or a sealed one without its successor: start the next generation.
  const uint64_t generation = cursor_.sealed_to != 0 ? cursor_.sealed_to : 1;
  const std::string path = cursor_.sealed_to != 0 ? next_journal_path(dump_path_.c_str())
                                                  : journal_path(dump_path_.c_str());
  // A journal that is there but could not be opened (refused, unreadable) is never replaced:
  // the changes wait in memory until an operator has looked at it. A successor's name holds
  // nothing of the chain yet (a compaction that died left at most its header).
  if (cursor_.sealed_to == 0 && port::path_exists(path.c_str())) {
    errno = EPERM;
    report("open", path);
    return false;
  }
  unsigned char header[fmt::kHeaderSize];
  encode_header(generation, header);
  if (cursor_.sealed_to != 0)
    port::remove_log(path.c_str());
  port::LogFile file;
  if (port::create_log(path.c_str(), header, sizeof header, &file) != 0) {
    report("create", path);
    return false;
  }
  retire_cursor_file();
  cursor_.file = file;
  cursor_.generation = generation;
  cursor_.offset = fmt::kHeaderSize;
  cursor_.sealed_to = 0;
  cursor_.next_file = generation != 1;
  publish_cursor();
  return true;
}

// ---- Compaction -----------------------------------------------------------------------------

bool Journal::want_compaction() {
  if (compacting_ || !port::is_open(cursor_.file))
    return false;
  if (port::now_seconds() < next_compaction_try_)
    return false;
  return cursor_.offset >= options_.compact_min_bytes && cursor_.offset > dump_bytes_;
}

// Seals the journal and goes on in the next generation, then has the dump written from the
// store by a thread of its own while this one goes on appending. With file_mutex_ held.
bool Journal::begin_compaction() {
  if (!open_lock())
    return false;
  if (port::lock_slot(lock_, kLockCompact, port::LockMode::kExclusive, false) != 0) {
    next_compaction_try_ = port::now_seconds() + 5;  // another process compacts
    return false;
  }
  if (port::lock_slot(lock_, kLockAppend, port::LockMode::kExclusive, true) != 0) {
    port::unlock_slot(lock_, kLockCompact);
    return false;
  }
  bool ok = ensure_active(nullptr);
  if (ok && !cursor_.next_file) {
    const uint64_t generation = cursor_.generation + 1;
    JournalRecord seal;
    seal.type = RecordType::kSeal;
    seal.writer = own_writer_;
    seal.value = static_cast<int64_t>(generation);
    unsigned char bytes[fmt::kRecordPrefixSize + 13];
    encode_record(seal, bytes);
    const std::string next = next_journal_path(dump_path_.c_str());
    unsigned char header[fmt::kHeaderSize];
    encode_header(generation, header);
    port::remove_log(next.c_str());
    port::LogFile file;
    own_append_end_.store(cursor_.offset + static_cast<int64_t>(encoded_size(seal)),
                          std::memory_order_release);
    ok = port::append_log(cursor_.file, bytes, encoded_size(seal)) == 0 &&
         port::sync_log(cursor_.file) == 0;
    if (ok) {
      cursor_.offset += static_cast<int64_t>(encoded_size(seal));
      cursor_.sealed_to = generation;
      publish_cursor();
      // If this fails the seal stands and the next append creates the successor.
      ok = port::create_log(next.c_str(), header, sizeof header, &file) == 0;
    }
    if (ok) {
      retire_cursor_file();
      cursor_.file = file;
      cursor_.generation = generation;
      cursor_.offset = fmt::kHeaderSize;
      cursor_.sealed_to = 0;
      cursor_.next_file = true;
      publish_cursor();
    } else {
      report("seal", journal_path(dump_path_.c_str()));
    }
  }
  port::unlock_slot(lock_, kLockAppend);
  if (!ok) {
    port::unlock_slot(lock_, kLockCompact);
    next_compaction_try_ = port::now_seconds() + kCompactionRetrySeconds;
    return false;
  }
  compacting_ = true;
  compaction_result_.store(1, std::memory_order_release);
  try {
    compactor_ = new std::thread([this] {
      int rc;
      {
        std::lock_guard<std::mutex> saving(compaction_mutex_);
        rc = save_dump(store_, dump_path_.c_str());
      }
      compaction_result_.store(rc == 0 ? 0 : -1, std::memory_order_release);
      std::lock_guard<std::mutex> queue(queue_mutex_);
      queue_wake_.notify_one();
    });
  } catch (...) {
    compactor_ = nullptr;
    compaction_result_.store(-1, std::memory_order_release);
  }
  return true;
}

// The new dump is in place (or could not be written): make the next generation the journal.
// With file_mutex_ held.
void Journal::finish_compaction() {
  if (compactor_ != nullptr) {
    if (compactor_->joinable())
      compactor_->join();
    delete compactor_;
    compactor_ = nullptr;
  }
  compacting_ = false;
  {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    stats_.last_compaction = port::now_seconds();
    stats_.last_compaction_ok = compaction_result_.load(std::memory_order_acquire) == 0;
  }
  if (compaction_result_.load(std::memory_order_acquire) == 0 &&
      port::lock_slot(lock_, kLockAppend, port::LockMode::kExclusive, true) == 0) {
    bool ok = port::sync_log(cursor_.file) == 0;
    // Windows cannot move a file over one that another process holds open: the next generation
    // then stays PATH.journal.next, which every reader follows, until a later compaction.
    if (ok && cursor_.next_file) {
      ok = port::rename_log(next_journal_path(dump_path_.c_str()).c_str(),
                            journal_path(dump_path_.c_str()).c_str()) == 0;
      if (ok)
        cursor_.next_file = false;
    }
    port::unlock_slot(lock_, kLockAppend);
    if (ok) {
      dump_bytes_ = port::size_at(dump_path_.c_str());
      std::lock_guard<std::mutex> lock(stats_mutex_);
      ++stats_.compactions;
    } else {
      next_compaction_try_ = port::now_seconds() + kCompactionRetrySeconds;
    }
  } else {
    // save_dump has said why. The chain (sealed journal, then the next one) stays valid.
    next_compaction_try_ = port::now_seconds() + kCompactionRetrySeconds;
  }
  port::unlock_slot(lock_, kLockCompact);
}

int Journal::compact_now() {
  if (fill() != 0 && !filled())
    return -1;
  drain();
  std::lock_guard<std::mutex> files(file_mutex_);
  if (!begin_compaction())
    return -1;
  const int64_t before = stats().compactions;
  finish_compaction();
  return stats().compactions > before ? 0 : -1;
}

// ---- Stopping and forking -------------------------------------------------------------------

void Journal::drain() {
  std::thread* writer = nullptr;
  {
    std::lock_guard<std::mutex> queue(queue_mutex_);
    if (!writer_running_ || writer_pid_ != port::process_id())
      return;
    stopping_ = true;
    queue_wake_.notify_one();
    writer = writer_;
  }
  writer->join();
  delete writer;
  std::lock_guard<std::mutex> queue(queue_mutex_);
  writer_ = nullptr;
  writer_running_ = false;
  running_writer_pid_.store(0, std::memory_order_release);
  stopping_ = false;
}

JournalStats Journal::stats() {
  int64_t queued;
  {
    SpinGuard queue(queue_spin_);
    queued = static_cast<int64_t>(queued_sequence_);
  }
  std::lock_guard<std::mutex> lock(stats_mutex_);
  JournalStats copy = stats_;
  copy.records_queued = queued;
  return copy;
}

// In the child, with every lock held by this (its only) thread: the parent's queue and threads
// are the parent's. The child appends as a writer of its own, through a lock file of its own.
void Journal::after_fork_in_child() {
  Entry* queued = queue_head_;
  queue_head_ = queue_tail_ = nullptr;
  free_entries(queued);
  queued_sequence_ = written_sequence_ = durable_sequence_ = urgent_sequence_ = 0;
  stopping_ = false;
  writer_running_ = false;
  writer_idle_.store(false);
  running_writer_pid_.store(0);
  writer_ = nullptr;     // the parent's thread: not ours to join
  compactor_ = nullptr;  // likewise; the parent finishes its compaction
  compacting_ = false;
  // A stripe is held only across one store call and the queueing: one that a thread the child
  // does not have held at the fork is free again (what it guarded is the store's own state).
  for (auto& stripe : stripes_)
    new (&stripe) std::mutex;
  new (&queue_wake_) std::condition_variable;
  new (&durable_wake_) std::condition_variable;
  port::close_lock_file(&lock_);
  own_writer_ = own_process();
  foreign_writer_ = 0;
  foreign_since_ = 0;
}

}  // namespace tallowcask
