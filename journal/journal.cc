#include "journal/journal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <shared_mutex>

#include "dump/dump_format.h"
#include "dump/kept_dump.h"
#include "dump/session_dump.h"
#include "port/atomic.h"
#include "port/clock.h"
#include "port/file.h"
#include "port/fork.h"
#include "port/heap.h"
#include "port/message.h"

namespace tallowcask {

namespace fmt = journal_format;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kLockAppend = 0;   // appends, seals and repairs, exclusively
constexpr int64_t kLockCompact = 1;  // one compaction at a time
// The presence slots: each process that has its journal open holds one of these bytes
// exclusively. A process that finds them all held counts the files as shared for its life.
constexpr int64_t kPresenceFirst = 2;
constexpr int64_t kPresenceSlots = 1024;
// The unsettled bytes, one a presence slot (kSettleFirst + the slot's index): a process holds
// its own while it may have answered a change, finding itself alone, that is not in the file
// yet. A newcomer that finds another alive waits until none is held, at most kSettleBoundUs (a
// failing disk keeps a process unsettled; what it holds could not be read anyway).
constexpr int64_t kSettleFirst = kPresenceFirst + kPresenceSlots;
constexpr int64_t kSettleBoundUs = 1000000;
constexpr int64_t kSettlePollUs = 200;
constexpr int64_t kSyncIntervalMs = 1000;
constexpr int64_t kRetryMs = 1000;               // after a failed append
constexpr int64_t kCompactionRetrySeconds = 60;  // after a failed compaction
constexpr int kBusyRounds = 8;  // empty gather intervals before the writer sleeps until woken
constexpr int64_t kShortestGatherUs = 50;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

void sleep_until_us(int64_t when) {
  const int64_t left = when - now_us();
  if (left > 0)
    std::this_thread::sleep_for(std::chrono::microseconds(left));
}

uint32_t own_process() {
  return static_cast<uint32_t>(port::process_id());
}

}  // namespace

bool parse_fsync_policy(const char* text, FsyncPolicy* policy) {
  if (text == nullptr)
    return false;
  if (std::strcmp(text, "everysec") == 0)
    *policy = FsyncPolicy::kEverySecond;
  else if (std::strcmp(text, "always") == 0)
    *policy = FsyncPolicy::kAlways;
  else if (std::strcmp(text, "no") == 0 || text[0] == '\0' || std::strcmp(text, "0") == 0)
    *policy = FsyncPolicy::kNever;  // PHP's ini parser reads no/off/false as "", and 0 as "0"
  else
    return false;
  return true;
}

Journal::Journal(SessionStore* store, const char* dump_path, const JournalOptions& options)
    : store_(store),
      dump_path_(dump_path),
      options_(options),
      own_writer_(options.writer != 0 ? options.writer : own_process()) {
  port::ForkRegistry<Journal>::add(this);
}

Journal::~Journal() {
  drain();
  port::ForkRegistry<Journal>::remove(this);
  port::close_log(&cursor_.file);
  close_retired(&cursor_);
  port::close_lock_file(&lock_);
  // Last: everything this process answered is in the file before it stops looking alive.
  port::close_lock_file(&presence_);
  JournalQueue::free_batch(&batch_);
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
  // Before the files are read, so that others notice this one (unless a change joined first).
  const int64_t held_at = present_.load(std::memory_order_relaxed) ? 0 : join(false);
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
    int64_t owner = -1;
    const std::string path = journal_path(dump_path_.c_str());
    const port::OpenRefusal refusal = port::inspect_kept(path.c_str(), &owner);
    char why[768];
    if (error == EPERM && refusal != port::OpenRefusal::kNone &&
        refusal != port::OpenRefusal::kMissing && refusal != port::OpenRefusal::kSystemError)
      port::print_message(
          "tallowcask: refusing the journal: %s; the sessions read so far are "
          "served\n",
          port::describe_refusal(path.c_str(), refusal, owner, why, sizeof why));
    else
      port::print_message(
          "tallowcask: could not read %s (%s); the sessions read so far are served. Check the "
          "file and its folder\n",
          path.c_str(), std::strerror(error));
  }
  if (stats.counts.damaged_runs > 0)
    keep_damage(stats.counts);
  settle(held_at);
  filled_.store(true, std::memory_order_release);
  return rc;
}

// Damage the fill passed over: a copy of the file is kept for an operator, and a compaction is
// asked for, so that a new dump and journal replace the damaged one.
void Journal::keep_damage(const ReplayCounts& counts) {
  const std::string path = counts.damaged_next ? next_journal_path(dump_path_.c_str())
                                               : journal_path(dump_path_.c_str());
  char error[512];
  char* kept = keep_damaged_copy(path.c_str(), error, sizeof error);
  port::print_message(
      "tallowcask: %s is damaged at byte %lld (%lld bytes in %lld places are not records); the "
      "records that check after the damage are served. %s%s%s; the next compaction writes a new "
      "dump and journal. Look at the copy with tallowcask-dump, and check the disk\n",
      path.c_str(), static_cast<long long>(counts.first_damage),
      static_cast<long long>(counts.damaged_bytes), static_cast<long long>(counts.damaged_runs),
      kept != nullptr ? "The file as it was is kept as " : "No copy of it could be kept (",
      kept != nullptr ? kept : error, kept != nullptr ? "" : ")");
  std::free(kept);
  resync_wanted_.store(true, std::memory_order_release);
}

// The lock file's presence bytes (kPresenceFirst on, one a process, no data written): a process
// holds one from its fill (or its first change, when there was no lock file yet) until the
// journal is destroyed or the process dies. A look at the others is one system call, made at
// most once per follow interval.
int64_t Journal::join(bool create) {
  if (!options_.presence)
    return 0;
  const std::string path = lock_path(dump_path_.c_str());
  int rc = port::open_lock_file(path.c_str(), &presence_, false);
  if (rc == 1 && create)
    rc = port::open_lock_file(path.c_str(), &presence_, true);
  if (rc != 0)
    return 0;  // no lock file yet, or none to be had (the writer says why when it needs one)
  int64_t slot = -1;
  int64_t held_at = 0;
  // On Windows another's look holds every byte for a moment: try again a few times.
  for (int attempt = 0; attempt < 4 && slot < 0; ++attempt) {
    if (attempt > 0)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    slot = port::lock_free_slot(presence_, kPresenceFirst, kPresenceSlots);
    held_at = now_us();
  }
  presence_slot_ = slot;
  const bool alive =
      slot < 0 || port::others_hold(presence_, kPresenceFirst, kPresenceSlots, slot) != 0;
  presence_view_.store(held_at * 2 + (alive ? 1 : 0), std::memory_order_release);
  if (alive)
    presence_shared_us_.store(held_at, std::memory_order_relaxed);
  present_.store(true, std::memory_order_release);
  return alive && slot >= 0 ? held_at : 0;
}

// Another process answered changes while it was alone: each took its unsettled byte before
// reading its look, and a look started before this slot was held serves it a follow interval
// at most. After that every such change is either in the file or behind a held byte.
void Journal::settle(int64_t held_at) {
  if (held_at == 0)
    return;
  sleep_until_us(held_at + options_.follow_interval_us + kSettlePollUs);
  while (port::others_hold(presence_, kSettleFirst, kPresenceSlots, -1) == 1 &&
         now_us() - held_at < kSettleBoundUs)
    std::this_thread::sleep_for(std::chrono::microseconds(kSettlePollUs));
}

void Journal::note_alone(const JournalQueue::Ticket& ticket) {
  std::atomic<uint64_t>& mark = alone_takes_[ticket.lane].take;
  uint64_t seen = mark.load(std::memory_order_seq_cst);
  while (seen < ticket.take &&
         !mark.compare_exchange_weak(seen, ticket.take, std::memory_order_seq_cst)) {
  }
}

bool Journal::hold_unsettled() {
  if (unsettled_held_.load(std::memory_order_seq_cst) || presence_slot_ < 0)
    return false;
  std::lock_guard<std::mutex> lock(unsettled_mutex_);
  if (unsettled_held_.load(std::memory_order_relaxed))
    return false;
  if (port::lock_slot(presence_, kSettleFirst + presence_slot_ - kPresenceFirst,
                      port::LockMode::kExclusive, true) == 0)
    unsettled_held_.store(true, std::memory_order_release);
  return true;
}

// A request thread notes its change before it looks at the flag, and this clears the flag
// before it looks at the notes: either this sees the note, or that thread sees the flag clear
// and takes the byte again itself.
void Journal::release_unsettled(const uint64_t* appended_takes) {
  if (!unsettled_held_.load(std::memory_order_acquire))
    return;
  std::lock_guard<std::mutex> lock(unsettled_mutex_);
  unsettled_held_.store(false, std::memory_order_seq_cst);
  for (int lane = 0; lane < kLanes; ++lane) {
    if (alone_takes_[lane].take.load(std::memory_order_seq_cst) > appended_takes[lane]) {
      unsettled_held_.store(true, std::memory_order_release);
      return;
    }
  }
  port::unlock_slot(presence_, kSettleFirst + presence_slot_ - kPresenceFirst);
}

void Journal::ensure_present() {
  if (present_.load(std::memory_order_acquire) || !options_.presence)
    return;
  std::lock_guard<std::mutex> once(fill_mutex_);
  // The other threads wait here too: none answers a change before the others have settled.
  if (!present_.load(std::memory_order_relaxed))
    settle(join(true));
}

bool Journal::look_for_others(int64_t now, int64_t view) {
  if (!present_.load(std::memory_order_acquire)) {
    // No lock file at the last look (or a child of fork() not yet on its own): look again.
    std::lock_guard<std::mutex> once(fill_mutex_);
    if (!present_.load(std::memory_order_relaxed)) {
      settle(join(false));
      if (!present_.load(std::memory_order_relaxed)) {
        presence_view_.store(now * 2, std::memory_order_release);
        return false;
      }
    }
    return (presence_view_.load(std::memory_order_acquire) & 1) != 0;
  }
  const bool alive = presence_slot_ < 0 || port::others_hold(presence_, kPresenceFirst,
                                                             kPresenceSlots, presence_slot_) != 0;
  presence_view_.store(now * 2 + (alive ? 1 : 0), std::memory_order_release);
  if (alive || (view & 1) != 0)
    presence_shared_us_.store(now, std::memory_order_relaxed);
  if (alive && (view & 1) == 0) {
    // A newcomer: what this process answered alone goes to the file now, not after the gather.
    std::lock_guard<std::mutex> queue(queue_mutex_);
    hurry_ = true;
    queue_wake_.notify_one();
  }
  return alive;
}

// Where catch_up's lock-free check looks: the handle and end of the cursor's file, under an
// epoch that is odd while they change.
void Journal::publish_cursor() {
  std::unique_lock<std::shared_mutex> watch(watch_mutex_, std::defer_lock);
  if (port::is_open(cursor_.retired) ||
      watch_handle_.load(std::memory_order_relaxed) != cursor_.file.handle) {
    watch.lock();
    close_retired(&cursor_);
    // This process's last append was to the file before: no size of this one is that append.
    own_append_end_.store(0, std::memory_order_release);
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

// The cursor goes on in `file`, just created holding the header of `generation` alone.
void Journal::start_cursor_file(const port::LogFile& file, uint64_t generation, bool next_file) {
  retire_cursor_file();
  cursor_.file = file;
  cursor_.generation = generation;
  cursor_.offset = fmt::kHeaderSize;
  cursor_.sealed_to = 0;
  cursor_.next_file = next_file;
  publish_cursor();
}

void Journal::catch_up() {
  if (!filled())
    return;
  // One look at the files per interval for the whole process: a read sees what other
  // processes appended up to that long before it, and the files are not asked at every read.
  // While another process is known to share the files, every read looks: its changes are in
  // the file before they are answered.
  const int64_t now = now_us();
  const bool overlap = overlapping(now);
  if (!overlap && options_.follow_interval_us > 0) {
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
  // appended itself before its next append: a read does not wait for the disk behind it,
  // unless another process appends, whose answered change the writer may have looked past.
  std::unique_lock<std::mutex> files(file_mutex_, std::defer_lock);
  if (overlap)
    files.lock();
  else if (!files.try_lock())
    return;
  follow_locked();
}

bool Journal::overlapping(int64_t now) {
  if (others_alive(now))
    return true;
  const int64_t shared = presence_shared_us_.load(std::memory_order_relaxed);
  if (shared != 0 && now - shared < 2 * options_.follow_interval_us)
    return true;
  const int64_t seen = foreign_seen_us_.load(std::memory_order_relaxed);
  return seen != 0 && now - seen < options_.overlap_seconds * 1000000;
}

void Journal::follow_locked() {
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
  if (counts.last_foreign_writer != 0) {
    foreign_seen_us_.store(now_us(), std::memory_order_relaxed);
    note_foreign(counts.last_foreign_writer);
  }
  if (result == FollowResult::kBehind)
    refill_locked();
}

// This process slept through a whole generation: the records it missed are gone, folded into
// the dump. Fill a fresh store from the files, put this process's own changes not yet written
// back on top, and swap it in shard by shard.
void Journal::refill_locked() {
  SessionStore fresh;
  JournalCursor cursor;
  FillStats stats;
  fill_store(&fresh, dump_path_.c_str(), &stats, &cursor);
  // Every record of this process not yet written, in the order it will be appended.
  take_queued();
  for (size_t at = 0; at + fmt::kRecordPrefixSize <= batch_.size;) {
    const uint32_t size = dump_format::decode_u32(batch_.bytes + at + 4);
    JournalRecord record;
    if (decode_body(batch_.bytes + at + fmt::kRecordPrefixSize, size, &record))
      apply_record(&fresh, record, nullptr);
    at += fmt::kRecordPrefixSize + size;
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

bool Journal::has_room() {
  if (backlog_bytes_.load(std::memory_order_relaxed) < options_.max_queue_bytes)
    return true;
  if (!full_reported_.exchange(true)) {
    port::print_message(
        "tallowcask: %lld bytes of session changes wait in memory because %s cannot be "
        "written; session writes are refused until it can (a destroy still removes the "
        "session from this process): check the disk and the folder\n",
        static_cast<long long>(backlog_bytes_.load(std::memory_order_relaxed)),
        journal_path(dump_path_.c_str()).c_str());
  }
  return false;
}

// Request threads copy the record into its lane under the lane's spin lock (the crc computed
// before), and take queue_mutex_ only to start a writer or to wake a sleeping one.
int Journal::queue(const JournalRecord& record, uint64_t key_hash, JournalQueue::Ticket* ticket) {
  const int64_t bound = options_.max_queue_bytes + options_.max_queue_bytes / 8;
  const int64_t backlog = backlog_bytes_.load(std::memory_order_relaxed);
  const size_t limit = backlog < bound ? static_cast<size_t>(bound - backlog) : 0;
  JournalQueue::Ticket unused;
  if (queue_.push(JournalQueue::lane_of(key_hash), record, record_crc(record), limit,
                  ticket != nullptr ? ticket : &unused) != JournalQueue::PushResult::kQueued)
    return -1;
  if (!writer_started_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> queue(queue_mutex_);
    ensure_writer();
  }
  // The writer announces its sleep before it looks at the lanes, and this looks after the push
  // released its lane: one of the two sees the other.
  if (writer_asleep_.load(std::memory_order_relaxed) && writer_asleep_.exchange(false)) {
    std::lock_guard<std::mutex> queue(queue_mutex_);
    queue_wake_.notify_one();
  }
  return 0;
}

void Journal::ensure_writer() {
  const int64_t pid = port::process_id();
  if (writer_running_ && writer_pid_ == pid)
    return;
  try {
    writer_ = new std::thread(&Journal::writer_loop, this);
    writer_running_ = true;
    writer_pid_ = pid;
    writer_started_.store(true, std::memory_order_release);
  } catch (...) {
    // No thread: the records wait in the queue; the next change tries again.
    writer_ = nullptr;
  }
}

bool Journal::wait_durable(const JournalQueue::Ticket& ticket) {
  std::unique_lock<std::mutex> queue(queue_mutex_);
  const uint64_t* done = options_.fsync != FsyncPolicy::kNever ? durable_takes_ : written_takes_;
  if (done[ticket.lane] >= ticket.take)
    return true;
  urgent_ = true;
  queue_wake_.notify_one();
  return durable_wake_.wait_for(queue, std::chrono::milliseconds(options_.durable_wait_ms),
                                [&] { return done[ticket.lane] >= ticket.take; });
}

// The change stays answered as before when the append fails or takes too long: it is in the
// store and the queue, and the other process cannot read it until the file can be written.
void Journal::wait_appended(const JournalQueue::Ticket& ticket) {
  std::unique_lock<std::mutex> queue(queue_mutex_);
  const auto done = [&] { return written_takes_[ticket.lane] >= ticket.take || append_failing_; };
  if (done())
    return;
  hurry_ = true;
  queue_wake_.notify_one();
  durable_wake_.wait_for(queue, std::chrono::milliseconds(options_.durable_wait_ms), done);
}

int Journal::write(const char* key, const char* bytes, int32_t length, int64_t stamp,
                   int64_t oldest_kept) {
  return store_bytes(key, bytes, length, stamp, oldest_kept, false);
}

int Journal::touch(const char* key, const char* bytes, int32_t length, int64_t stamp,
                   int64_t oldest_kept) {
  return store_bytes(key, bytes, length, stamp, oldest_kept, true);
}

// The store decides whether a touch only refreshes the stamp (a stamp record, when it changed)
// or stores the bytes (a write record, as a write always does).
int Journal::store_bytes(const char* key, const char* bytes, int32_t length, int64_t stamp,
                         int64_t oldest_kept, bool touch) {
  ensure_present();
  JournalRecord record = keyed(RecordType::kWrite, own_writer_, key, stamp);
  record.data = bytes;
  record.data_length = length;
  if (!has_room())
    return -1;
  const uint64_t hash = store_->key_view(key, record.key_length).hash;
  EvictedKeys evictions;
  JournalQueue::Ticket ticket;
  int rc;
  {
    std::lock_guard<std::mutex> stripe(stripes_[hash % kStripes].mutex);
    TouchOutcome outcome;
    rc = touch ? store_->touch(key, bytes, length, stamp, oldest_kept, &outcome, &evictions)
               : store_->put(key, bytes, length, stamp, oldest_kept, &evictions);
    if (rc == 0 && !outcome.restamped) {
      if (queue(record, hash, &ticket) != 0)
        rc = missed();
    } else if (rc == 0 && outcome.previous_stamp != stamp) {
      record.type = RecordType::kTouch;
      queue(record, hash, &ticket);  // when it cannot be, only a stamp is not journaled
    }
  }
  evicted(evictions);
  if (rc == 0 && options_.fsync == FsyncPolicy::kAlways)
    return wait_durable(ticket) ? 0 : -1;
  if (rc != 0)
    return rc;
  // Without the presence only a record of another applied lately tells of an overlap: the
  // clock is read only then.
  if (!options_.presence) {
    if (foreign_seen_us_.load(std::memory_order_relaxed) != 0 && overlapping(now_us()))
      wait_appended(ticket);
    return rc;
  }
  // To be answered before it is in the file: noted, under the unsettled byte. Held already, it
  // stays held until the change is appended; taken only now, a newcomer may have looked
  // before, so look again after it.
  if (!overlapping(now_us())) {
    note_alone(ticket);
    if (!hold_unsettled() || !overlapping(now_us()))
      return rc;
  }
  wait_appended(ticket);
  return rc;
}

int Journal::destroy(const char* key) {
  ensure_present();
  const JournalRecord record = keyed(RecordType::kDestroy, own_writer_, key, 0);
  const uint64_t hash = store_->key_view(key, record.key_length).hash;
  JournalQueue::Ticket ticket;
  int rc = 0;
  {
    std::lock_guard<std::mutex> stripe(stripes_[hash % kStripes].mutex);
    store_->erase(key);
    if (queue(record, hash, &ticket) != 0)
      rc = missed();
  }
  if (rc != 0)
    return rc;
  return wait_durable(ticket) ? 0 : -1;
}

void Journal::expired(int64_t oldest_kept) {
  JournalRecord record;
  record.type = RecordType::kExpiry;
  record.writer = own_writer_;
  record.value = oldest_kept;
  // Any lane: replaying a sweep before or after another key's records leaves the same store.
  if (queue(record, 0, nullptr) != 0)
    missed();
}

void Journal::evicted(const EvictedKeys& keys) {
  for (const std::string& key : keys.keys()) {
    const JournalRecord record = keyed(RecordType::kDestroy, own_writer_, key.c_str(), 0);
    const uint64_t hash = store_->key_view(key.c_str(), record.key_length).hash;
    std::lock_guard<std::mutex> stripe(stripes_[hash % kStripes].mutex);
    // Stored again meanwhile? Then that write's record, queued after the eviction, is the last.
    if (!store_->contains(key.c_str()) && queue(record, hash, nullptr) != 0)
      missed();
  }
  if (keys.lost() > 0)
    missed();
}

// A change reached the store but not the queue (no memory): the writer writes the whole store
// to a new dump (a compaction) as soon as it can, so that the files catch up with it.
int Journal::missed() {
  resync_wanted_.store(true, std::memory_order_release);
  std::lock_guard<std::mutex> queue(queue_mutex_);
  urgent_ = true;
  queue_wake_.notify_one();
  return -1;
}

// ---- The writer thread ----------------------------------------------------------------------

void Journal::writer_loop() {
  {
    std::lock_guard<std::mutex> files(file_mutex_);
    last_name_check_ms_ = 0;  // a writer's first append checks the journal's name
  }
  int64_t last_sync = now_ms();
  int64_t retry_at = 0;        // after a failed append or sync: not before then
  bool dirty = false;          // appended, not synced
  bool sync_wanted = false;    // a change waits for the disk
  bool failed_append = false;  // the last append tried failed
  int idle_rounds = 0;
  std::unique_lock<std::mutex> queue(queue_mutex_);
  uint64_t done_takes[kLanes];  // written_takes_, which only this thread changes
  std::copy(written_takes_, written_takes_ + kLanes, done_takes);
  for (;;) {
    // When the next once-a-second sync is due (never when none is pending), a failure's
    // pause included.
    const auto sync_at = [&] {
      if (!dirty || options_.fsync != FsyncPolicy::kEverySecond)
        return std::numeric_limits<int64_t>::max();
      return std::max(last_sync + kSyncIntervalMs, retry_at);
    };
    const auto sync_due = [&] { return now_ms() >= sync_at(); };
    const auto compaction_done = [&] {
      return compacting_ && compaction_result_.load(std::memory_order_acquire) != 1;
    };
    const auto woken = [&] { return stopping_ || urgent_ || hurry_; };
    if (!woken() && !compaction_done() && !sync_due()) {
      if (idle_rounds < kBusyRounds) {
        // Changes keep coming: let them gather, then take them all in one go. No change wakes
        // the writer meanwhile.
        const int64_t gather =
            options_.gather_us > kShortestGatherUs ? options_.gather_us : kShortestGatherUs;
        queue_wake_.wait_for(queue, std::chrono::microseconds(gather), woken);
      } else {
        // Quiet: sleep until a change wakes the writer, a sync falls due, or a compaction's
        // dump may be done. The sleep is announced before the lanes are looked at.
        writer_asleep_.store(true, std::memory_order_relaxed);
        if (queue_.empty()) {
          const int64_t wait_ms = std::max<int64_t>(
              1, std::min<int64_t>(compacting_ ? 100 : 1000, sync_at() - now_ms()));
          queue_wake_.wait_for(queue, std::chrono::milliseconds(wait_ms), [&] {
            return woken() || !writer_asleep_.load(std::memory_order_relaxed);
          });
        }
        writer_asleep_.store(false, std::memory_order_relaxed);
      }
    }
    const bool stop = stopping_;
    {
      std::lock_guard<std::mutex> lock(stats_mutex_);
      ++stats_.writer_rounds;
    }
    sync_wanted = sync_wanted || urgent_;
    urgent_ = false;
    hurry_ = false;
    queue.unlock();

    // Take what the request threads queued, and append it unless a failure says to wait.
    bool took = false;
    bool wrote = false;
    bool failed = false;
    uint64_t appended[kLanes];
    {
      std::lock_guard<std::mutex> files(file_mutex_);
      const size_t before = batch_.size;
      take_queued();
      took = batch_.size > before;
      if (batch_.size > 0 && (stop || now_ms() >= retry_at)) {
        wrote = write_batch(appended);
        failed = !wrote;
        failed_append = !wrote;
      }
    }
    if (wrote) {
      dirty = true;
      std::copy(appended, appended + kLanes, done_takes);
    }
    bool synced = false;
    if (dirty && !failed && (stop || now_ms() >= retry_at) &&
        (options_.fsync == FsyncPolicy::kAlways || sync_due() ||
         ((sync_wanted || stop) && options_.fsync != FsyncPolicy::kNever))) {
      std::lock_guard<std::mutex> files(file_mutex_);
      if (port::is_open(cursor_.file) && port::sync_log(cursor_.file) == 0) {
        synced = true;
        dirty = false;
        last_sync = now_ms();
        std::lock_guard<std::mutex> lock(stats_mutex_);
        ++stats_.syncs;
      } else {
        failed = true;
        report("fsync", journal_path(dump_path_.c_str()));
      }
    }
    if (failed)
      retry_at = now_ms() + kRetryMs;
    {
      std::lock_guard<std::mutex> files(file_mutex_);
      if (compaction_done())
        finish_compaction();
      else if (!failed && want_compaction())
        begin_compaction();
    }
    const bool unwritten = backlog_bytes_.load(std::memory_order_relaxed) > 0;
    // Busy while changes come or wait for a retry; a few empty rounds in a row, and it sleeps.
    idle_rounds = took || unwritten ? 0 : idle_rounds + 1;
    // Once what it answered alone is in the file, no newcomer need wait for this process while
    // it is quiet, or once it knows of another (its changes then wait for their append).
    if (!unwritten && (idle_rounds >= kBusyRounds || stop ||
                       (presence_view_.load(std::memory_order_relaxed) & 1) != 0))
      release_unsettled(done_takes);

    queue.lock();
    if (wrote) {
      for (int lane = 0; lane < kLanes; ++lane)
        written_takes_[lane] = appended[lane];
    }
    if (failed_append != append_failing_) {
      append_failing_ = failed_append;
      durable_wake_.notify_all();
    }
    if (synced || (wrote && options_.fsync == FsyncPolicy::kNever)) {
      for (int lane = 0; lane < kLanes; ++lane)
        durable_takes_[lane] = written_takes_[lane];
    }
    if (!unwritten && !dirty)
      sync_wanted = false;
    if (wrote || synced)
      durable_wake_.notify_all();
    if (stop && (failed || (!unwritten && queue_.empty()))) {
      // At a failure the records stay queued: a later change starts a writer that retries.
      queue.unlock();
      {
        std::lock_guard<std::mutex> files(file_mutex_);
        if (compacting_)
          finish_compaction();  // waits for the dump being written
      }
      queue.lock();
      writer_running_ = false;
      writer_started_.store(false, std::memory_order_release);
      durable_wake_.notify_all();
      return;
    }
  }
}

bool Journal::take_queued() {
  const bool ok = queue_.take(&batch_);
  backlog_bytes_.store(static_cast<int64_t>(batch_.size), std::memory_order_relaxed);
  return ok;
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
  int64_t owner = -1;
  const port::OpenRefusal refusal = port::inspect_kept(path.c_str(), &owner);
  if (refusal != port::OpenRefusal::kNone && refusal != port::OpenRefusal::kMissing &&
      refusal != port::OpenRefusal::kSystemError) {
    // A file in the way, not the folder or the disk: name it and say what to do with it.
    char why[768];
    port::print_message(
        "tallowcask: cannot keep the journal: %s. Changes stay in this process's memory until "
        "then, and a crash loses them\n",
        port::describe_refusal(path.c_str(), refusal, owner, why, sizeof why));
    return;
  }
  errno = error;
  if (port::folder_gone(path.c_str())) {
    port::print_message(
        "tallowcask: cannot keep the journal: the folder of %s does not exist (%s failed: %s). "
        "Create it (again, if it was removed while serving), owned by this server's user and "
        "writable by it alone; until then changes stay in this process's memory only, and a "
        "stop or crash loses them\n",
        path.c_str(), step, std::strerror(error));
    return;
  }
  errno = error;
  port::print_message(
      "tallowcask: cannot keep the journal (%s failed for %s: %s): changes stay in this "
      "process's memory and are written once it works again, a crash loses them "
      "meanwhile; check that the folder exists and is writable and the disk not full\n",
      step, path.c_str(), std::strerror(error));
}

bool Journal::write_batch(uint64_t* appended_takes) {
  if (!open_lock())
    return false;
  if (port::lock_slot(lock_, kLockAppend, port::LockMode::kExclusive, true) != 0) {
    report("lock", lock_path(dump_path_.c_str()));
    return false;
  }
  bool ok = ensure_active();  // may take more of the queue (a refill): batch_ is read after it
  const size_t total = batch_.size;
  // While slot 0 is held no one else appends: a size up to this append's end is this append.
  if (ok)
    own_append_end_.store(cursor_.offset + static_cast<int64_t>(total), std::memory_order_release);
  if (ok && port::append_log(cursor_.file, batch_.bytes, total) != 0) {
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
  if (!ok)
    return false;
  for (int lane = 0; lane < kLanes; ++lane)
    appended_takes[lane] = batch_.takes[lane];
  {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    stats_.records_written += batch_.records;
    stats_.bytes_written += static_cast<int64_t>(total);
  }
  batch_.size = 0;
  batch_.records = 0;
  backlog_bytes_.store(0, std::memory_order_relaxed);
  if (full_reported_.exchange(false)) {
    port::print_message("tallowcask: %s is written again; session writes are taken again\n",
                        journal_path(dump_path_.c_str()).c_str());
  }
  return true;
}

// With slot 0 held: follows to the end of the chain, creates the journal (or the successor of a
// seal whose compaction died) when there is none, and removes a torn last record.
bool Journal::ensure_active() {
  // Nothing appended by others since this process's last append (the common case): no read.
  if (!port::is_open(cursor_.file) || cursor_.sealed_to != 0 ||
      port::log_size(cursor_.file) != cursor_.offset)
    follow_locked();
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
        // Under a name of its own each time ("<path>.damaged-UTCTIME"), so that an earlier
        // copy never stops this one.
        char why[256];
        char* kept = keep_aside(path.c_str(), "damaged", why, sizeof why);
        if (kept == nullptr) {
          report("keep aside", path);
          return false;  // appends wait: nothing is written behind the damage
        }
        const std::string aside = kept;
        std::free(kept);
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
        return ensure_active();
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
    // Unless it is no file at all (a folder, a FIFO, a link) and this user's own: nothing of it
    // can be read as a journal, so it is moved aside and a new journal starts, rather than
    // persistence stopping for good. A regular file others may write holds sessions (this
    // server's, or planted): an operator decides.
    char aside[4096];
    int64_t owner = -1;
    const port::OpenRefusal broken = port::inspect_kept(path.c_str(), &owner);
    if ((broken != port::OpenRefusal::kNotRegular && broken != port::OpenRefusal::kLink) ||
        port::set_aside(path.c_str(), aside, sizeof aside) != 0) {
      errno = EPERM;
      report("open", path);
      return false;
    }
    port::print_message(
        "tallowcask: %s is not a regular file, so it cannot be the journal; it is kept as %s, "
        "and a new journal starts\n",
        path.c_str(), aside);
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
  start_cursor_file(file, generation, generation != 1);
  return true;
}

// ---- Compaction -----------------------------------------------------------------------------

bool Journal::want_compaction() {
  if (compacting_ || !port::is_open(cursor_.file))
    return false;
  if (port::now_seconds() < next_compaction_try_)
    return false;
  // A change the queue could not take is only in the store: a new dump takes it.
  if (resync_wanted_.load(std::memory_order_acquire))
    return true;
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
  bool ok = ensure_active();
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
      start_cursor_file(file, generation, true);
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
  // The dump is written from the store after this: it holds every change missed until now.
  compaction_resyncs_ = resync_wanted_.exchange(false, std::memory_order_acq_rel);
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
    // save_dump has said why. The chain (sealed journal, then the next one) stays valid, and
    // what it was to catch up with is still only in the store.
    next_compaction_try_ = port::now_seconds() + kCompactionRetrySeconds;
    if (compaction_resyncs_)
      resync_wanted_.store(true, std::memory_order_release);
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
  writer_started_.store(false, std::memory_order_release);
  stopping_ = false;
}

JournalStats Journal::stats() {
  const int64_t queued = queue_.records_pushed();
  std::lock_guard<std::mutex> lock(stats_mutex_);
  JournalStats copy = stats_;
  copy.records_queued = queued;
  return copy;
}

// Every lock a change or the writer may hold, so that the child does not inherit one held by a
// thread it will not have. In the order the journal's own code nests them.
void Journal::lock_for_fork() {
  fill_mutex_.lock();
  unsettled_mutex_.lock();
  compaction_mutex_.lock();
  file_mutex_.lock();
  queue_mutex_.lock();
  queue_.lock_all();
  stats_mutex_.lock();
}

void Journal::unlock_after_fork() {
  stats_mutex_.unlock();
  queue_.unlock_all();
  queue_mutex_.unlock();
  file_mutex_.unlock();
  compaction_mutex_.unlock();
  unsettled_mutex_.unlock();
  fill_mutex_.unlock();
}

// In the child, with every lock held by this (its only) thread: the parent's queue and threads
// are the parent's. The child appends as a writer of its own, through a lock file of its own.
void Journal::after_fork_in_child() {
  queue_.forget_all();
  batch_.size = 0;
  batch_.records = 0;
  for (int lane = 0; lane < kLanes; ++lane)
    batch_.takes[lane] = written_takes_[lane] = durable_takes_[lane] = 0;
  backlog_bytes_.store(0);
  urgent_ = false;
  hurry_ = false;
  append_failing_ = false;
  stopping_ = false;
  writer_running_ = false;
  writer_asleep_.store(false);
  writer_started_.store(false);
  writer_ = nullptr;     // the parent's thread: not ours to join
  compactor_ = nullptr;  // likewise; the parent finishes its compaction
  compacting_ = false;
  // A stripe is held only across one store call and the queueing: one that a thread the child
  // does not have held at the fork is free again (what it guarded is the store's own state).
  for (Stripe& stripe : stripes_)
    new (&stripe.mutex) std::mutex;
  new (&queue_wake_) std::condition_variable;
  new (&durable_wake_) std::condition_variable;
  port::close_lock_file(&lock_);
  // The parent's presence slot stays the parent's (its own handle keeps the lock): a child
  // that only execs never looks alive, and one that serves takes a slot of its own first.
  port::close_lock_file(&presence_);
  presence_slot_ = -1;
  unsettled_held_.store(false, std::memory_order_relaxed);
  for (AloneTake& mark : alone_takes_)
    mark.take.store(0, std::memory_order_relaxed);
  presence_view_.store(0, std::memory_order_relaxed);
  presence_shared_us_.store(0, std::memory_order_relaxed);
  present_.store(false, std::memory_order_relaxed);
  own_writer_ = own_process();
  foreign_writer_ = 0;
  foreign_since_ = 0;
  foreign_seen_us_.store(0, std::memory_order_relaxed);
}

}  // namespace tallowcask
