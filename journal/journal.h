// Journal: makes every change to a store survive a restart or a crash of the process. Each
// change is applied to the store and queued as a record (journal_format.h); a background thread
// of the serving process appends the queue to PATH.journal and syncs it as the fsync policy
// says. When the journal outgrows the dump, the same thread seals it, goes on in the next
// generation and has the dump rewritten from the store beside it (compaction).
//
// Several processes may serve from the same files (an Apache child and its replacement during a
// graceful restart, a CLI job beside a server): each appends its own records, and before a read
// each applies what the others appended since (catch_up), so that the journal is the truth and
// every process's store a copy of it. A lock file orders them: appends, seals and repairs hold
// slot 0 exclusively (appends are short; readers take no lock), a compaction holds slot 1 from
// seal to switch. From its fill until it is destroyed, a journal holds one presence slot of the
// lock file (kept by the system only while the process lives), and looks at least once per
// follow interval whether another one is held. While another process is alive on the files (or
// it applied a record of another writer less than overlap_seconds ago), each of its writes,
// touches and destroys returns only once its record is in the file (written, not necessarily
// synced), and every catch_up looks at the files: a client that goes from one process to the
// other reads what it wrote last, and its next write does not overwrite it with a stale copy.
// While a process may have answered a change alone that is not in the file yet, it holds its
// unsettled byte of the lock file; a newcomer that finds another alive answers nothing until
// every other has had a follow interval to notice it and none holds that byte (bounded). A
// process alone on its files waits for nothing of this.
//
// Thread rules: every member may be called from any thread at once, except drain() and the
// destructor, which run when no request thread uses the journal. Request threads never wait for
// the disk, except under FsyncPolicy::kAlways, for a destroy (see destroy()) and for the append
// while another process is known to share the files, and otherwise never wake the writer while it
// is busy: it takes the queue (journal_queue.h) every gather interval, and sleeps, to be woken by
// the next change, only after some intervals found nothing. Records of one key are queued in the
// order their changes reached the store (a per-key stripe lock held across both). After fork() the
// child drops the parent's queue, thread and lock files, and at its first use takes a presence slot
// of its own (a child that only execs never touches the files) and starts its own writer at its
// first change.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "journal/journal_queue.h"
#include "journal/journal_replay.h"
#include "port/fork_registry.h"
#include "port/log_file.h"
#include "store/evicted_keys.h"
#include "store/session_store.h"

namespace tallowcask {

enum class FsyncPolicy {
  kEverySecond,  // written at once, synced about once a second: a power loss costs up to 1 s
  kAlways,       // a change returns once it is on the disk
  kNever,        // written at once, synced when the system likes
};

struct JournalOptions {
  FsyncPolicy fsync = FsyncPolicy::kEverySecond;
  // A journal is compacted once it is larger than the dump and at least this large.
  int64_t compact_min_bytes = int64_t{4} << 20;
  // Another process appending for longer than this (seconds) is more than a restart's overlap.
  int64_t overlap_seconds = 30;
  // The writer id this journal's records carry: 0 for the process id (what hosts use). After a
  // fork the child always takes its own process id.
  uint32_t writer = 0;
  // catch_up looks at the files, and a process whether another is alive on them, at most once
  // per this many microseconds (0: at every call), unless another process is known to share
  // them; a read alone may then miss what another appended less than that before it.
  int64_t follow_interval_us = 1000;
  // How long the writer lets changes gather between two takes of the queue while changes keep
  // coming (microseconds): one append then carries all of them. A crash loses at most this
  // much of answered changes besides what was not synced yet.
  int64_t gather_us = 1000;
  // The most bytes of records that may wait in memory for the disk. Past it (a disk that keeps
  // failing) writes and touches that would store bytes are refused, with a tallowcask: message,
  // until the journal can be written again; destroys, expiries and evictions still go through
  // the store and are queued within an eighth more.
  int64_t max_queue_bytes = int64_t{64} << 20;
  // How long a change that waits for the disk waits at most before it reports failure (ms).
  int64_t durable_wait_ms = 10000;
  // Whether this process holds a presence slot and looks for others'. Off only to measure what
  // it costs (bench/presence_bench.cc): a process then learns of another only from its records.
  bool presence = true;
};

struct JournalStats {
  int64_t records_queued = 0;
  int64_t records_written = 0;
  int64_t bytes_written = 0;
  int64_t syncs = 0;
  int64_t writer_rounds = 0;  // times the writer looked at the queue
  int64_t compactions = 0;
  int64_t foreign_records = 0;  // applied from other processes
  int64_t refills = 0;          // the store filled afresh after falling behind
  uint32_t other_writer = 0;    // the last other process seen appending, or 0
  bool overlap_noticed = false;
  int64_t last_compaction = 0;  // when the last compaction finished writing the dump (unix time)
  bool last_compaction_ok = false;  // whether that dump was written whole
};

class Journal {
 public:
  // The store (created) and the dump path (not empty) must outlive the journal.
  Journal(SessionStore* store, const char* dump_path, const JournalOptions& options = {});
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Fills the store from the dump and the journal, once per journal; later calls return at
  // once. Returns 0, or -1 when the files could not be read whole (the store holds what could).
  int fill();
  bool filled() const { return filled_.load(std::memory_order_acquire); }

  // The store's changes, each with its record. 0, or the store's own failure (-1, or kStoreFull
  // under its memory cap), or -1 when the journal could not take a change that waits for the
  // disk; the store is then as before or as the change left it, as for the plain store call.
  // `oldest_kept` is the store's: sessions stamped before it count as expired.
  int write(const char* key, const char* bytes, int32_t length, int64_t stamp,
            int64_t oldest_kept = kNoExpiry);
  // Refreshes the stamp when the stored session is not expired and its bytes equal `bytes`, else
  // stores them as write does.
  int touch(const char* key, const char* bytes, int32_t length, int64_t stamp,
            int64_t oldest_kept = kNoExpiry);
  // Waits until the destroy is written (synced, unless the policy is kNever): a session a user
  // logged out of must not come back after a crash.
  int destroy(const char* key);
  // Records that a sweep removed every session stamped before `oldest_kept`.
  void expired(int64_t oldest_kept);
  // Records that the store evicted these sessions to stay under its cap, outside the calls
  // above (those record their own evictions): each key not stored again meanwhile is destroyed.
  void evicted(const EvictedKeys& keys);

  // Applies what other processes appended since the last call. A size check when nothing new.
  void catch_up();

  // Writes and syncs everything queued, finishes a compaction under way, and stops the thread.
  // A later change starts it again.
  void drain();

  JournalStats stats();
  const std::string& dump_path() const { return dump_path_; }

  // For tests: compacts now, as if the journal had outgrown the dump. 0, or -1.
  int compact_now();

 private:
  static constexpr int kStripes = 256;
  static constexpr int kLanes = JournalQueue::kLanes;

  struct alignas(64) Stripe {
    std::mutex mutex;
  };

  // write (touch false) and touch.
  int store_bytes(const char* key, const char* bytes, int32_t length, int64_t stamp,
                  int64_t oldest_kept, bool touch);
  // Whether a record that stores bytes may be queued: false (said once) while the queue is at
  // its bound.
  bool has_room();
  // Queues `record` within the bound's headroom and wakes or starts the writer as needed. 0, or
  // -1 when it could not be queued (no memory, or past the headroom).
  int queue(const JournalRecord& record, uint64_t key_hash, JournalQueue::Ticket* ticket);
  // A change reached the store but not the queue: has the writer rewrite the dump. Returns -1.
  int missed();
  bool wait_durable(const JournalQueue::Ticket& ticket);
  // Whether another process shares the files: alive on them, as of a look less than a follow
  // interval old, or seen appending lately.
  bool overlapping(int64_t now_us);
  // The presence: opens the lock file (creating it when `create`), takes a slot and looks
  // whether another is held. Returns when (steady clock, µs) it took the slot if another is
  // alive, else 0. With fill_mutex_ held.
  int64_t join(bool create);
  // After a join that found another alive (`held_at` not 0): waits until every other has had a
  // follow interval to see this one, and none holds its unsettled byte any more (what each
  // answered alone is in the file), or a second has passed.
  void settle(int64_t held_at);
  // Before a change is answered without waiting for its append: notes its take, then holds
  // the unsettled byte. True when it was taken just now (not held since before the note).
  void note_alone(const JournalQueue::Ticket& ticket);
  bool hold_unsettled();
  // On the writer, once every change noted is appended (at or before `appended_takes`, for
  // each lane): lets go of it.
  void release_unsettled(const uint64_t* appended_takes);
  // Before a change is answered: joins (creating the lock file) if this process has not yet.
  void ensure_present();
  // Whether another process holds a presence slot, as of a look started less than a follow
  // interval before `now` (looking again when older; joining when the lock file appeared).
  bool others_alive(int64_t now) {
    if (!options_.presence || !filled())
      return false;
    const int64_t view = presence_view_.load(std::memory_order_acquire);
    if (options_.follow_interval_us > 0 && now - view / 2 < options_.follow_interval_us)
      return (view & 1) != 0;
    return look_for_others(now, view);
  }
  bool look_for_others(int64_t now, int64_t view);  // others_alive's look, `view` the last one
  // While overlapping: waits until the ticket's record is appended, or the appends fail.
  void wait_appended(const JournalQueue::Ticket& ticket);
  void ensure_writer();  // with queue_mutex_ held

  void writer_loop();
  // All below run with file_mutex_ held, mostly on the writer thread. batch_ holds this
  // process's records taken from the queue and not yet written.
  bool take_queued();  // moves the queue's records to batch_
  // Appends batch_; on success empties it and gives, for each lane, the last take appended.
  bool write_batch(uint64_t* appended_takes);
  bool ensure_active();  // slot 0 held: a journal to append to, its tail whole
  bool open_lock();
  void follow_locked();
  void refill_locked();
  void publish_cursor();
  void retire_cursor_file();
  void start_cursor_file(const port::LogFile& file, uint64_t generation, bool next_file);
  bool begin_compaction();
  void keep_damage(const ReplayCounts& counts);
  void finish_compaction();
  bool want_compaction();
  void note_foreign(uint32_t writer);
  void report(const char* step, const std::string& path);

  void lock_for_fork();
  void unlock_after_fork();
  void after_fork_in_child();
  friend class port::ForkRegistry<Journal>;

  SessionStore* const store_;
  const std::string dump_path_;
  const JournalOptions options_;
  Stripe stripes_[kStripes];

  std::mutex fill_mutex_;

  // Read by every request, written rarely: a cache line of their own.
  alignas(64) std::atomic<bool> filled_{false};
  // presence_ and presence_slot_ are set (joined): from the fill when the lock file was there,
  // else from the first change, or the first look that finds the file; in a child of fork()
  // from its first use.
  std::atomic<bool> present_{false};
  // The unsettled byte is held (under unsettled_mutex_, which orders taking and letting go).
  std::atomic<bool> unsettled_held_{false};
  // The last look at the presence slots: when it started (steady clock, µs) times two, plus 1
  // when another was held. Packed, so that a reader never pairs an answer with another's time.
  std::atomic<int64_t> presence_view_{0};
  // When a look last saw another alive, or first saw none after one had been: for two follow
  // intervals after, the files still count as shared, so that a read racing that look's
  // follow waits for it instead of skipping the files.
  std::atomic<int64_t> presence_shared_us_{0};
  std::atomic<bool> writer_started_{false};  // a writer runs in this process
  std::atomic<bool> writer_asleep_{false};   // it waits on queue_wake_ until a change wakes it
  std::atomic<int64_t> backlog_bytes_{0};    // batch_'s size: taken, not yet written
  std::atomic<bool> full_reported_{false};   // the queue reached its bound, and said so
  std::atomic<bool> resync_wanted_{false};   // a change reached the store but not the queue

  alignas(64) JournalQueue queue_;

  // The writer's sleep, what is on the disk, and the thread's state, under queue_mutex_.
  std::mutex queue_mutex_;
  std::condition_variable queue_wake_;    // the writer waits on it
  std::condition_variable durable_wake_;  // changes waiting for the disk wait on it
  uint64_t written_takes_[kLanes] = {};   // for each lane, the last take appended to the file
  uint64_t durable_takes_[kLanes] = {};   // ... and synced
  bool urgent_ = false;                   // a change waits for the disk: write and sync now
  bool hurry_ = false;                    // a change waits for its append: write now
  bool append_failing_ = false;           // the last append failed: waiting for one is in vain
  bool stopping_ = false;
  bool writer_running_ = false;
  std::thread* writer_ = nullptr;  // leaked, not joined, in a child after fork
  int64_t writer_pid_ = 0;

  // The files, shared by the writer and catch_up.
  std::mutex file_mutex_;
  JournalCursor cursor_;
  port::LockFile lock_;
  // The lock file opened again for the presence slot (set before present_, under fill_mutex_):
  // its own handle, so that the writer's lock_ stays its own.
  port::LockFile presence_;
  int64_t presence_slot_ = -1;  // the byte held, or -1 (none free, or no lock file)
  std::mutex unsettled_mutex_;
  // For each lane, the latest take that carries a change answered alone, before it was in the
  // file: the unsettled byte is let go only once the writer has appended it.
  struct alignas(64) AloneTake {
    std::atomic<uint64_t> take{0};
  };
  AloneTake alone_takes_[kLanes];
  uint32_t own_writer_ = 0;
  int64_t dump_bytes_ = 0;
  int64_t last_name_check_ms_ = 0;  // when the writer last checked the journal's name
  JournalQueue::Batch batch_;
  // What catch_up checks before it takes file_mutex_: the cursor's file (closed only with
  // watch_mutex_ held exclusively), its end, and the size at which it was last found torn.
  std::shared_mutex watch_mutex_;
  std::atomic<intptr_t> watch_handle_{-1};
  std::atomic<int64_t> known_end_{0};
  std::atomic<int64_t> last_follow_check_us_{0};
  std::atomic<int64_t> own_append_end_{0};  // where this process's append under way ends
  std::atomic<int64_t> torn_size_{-1};
  std::atomic<bool> awaiting_successor_{false};

  // A compaction under way: its dump written by a thread of its own.
  std::atomic<bool> compacting_{false};
  std::mutex compaction_mutex_;  // held by the compactor while it saves (fork waits for it)
  std::thread* compactor_ = nullptr;
  std::atomic<int> compaction_result_{1};  // 1 while running, then save_dump's result
  bool compaction_resyncs_ = false;        // its dump is to catch up with missed changes
  int64_t next_compaction_try_ = 0;

  // Other processes seen appending: the one met first, when, and when last.
  uint32_t foreign_writer_ = 0;
  int64_t foreign_since_ = 0;
  // When this process last applied another's record (steady clock, µs), or 0: while recent,
  // changes wait for their append and every catch_up looks at the files.
  alignas(64) std::atomic<int64_t> foreign_seen_us_{0};

  std::mutex stats_mutex_;
  JournalStats stats_;
  bool reported_append_failure_ = false;
  Journal* next_live_ = nullptr;  // the list of live journals, for the fork handlers
};

// The policy named by a "tallowcask.fsync" value ("everysec", "always", "no", and what PHP's
// ini parser makes of no/off/false, "", and of 0, "0": all kNever); false for any other text.
bool parse_fsync_policy(const char* text, FsyncPolicy* policy);

}  // namespace tallowcask
