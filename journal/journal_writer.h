// JournalWriter: appends the changes of a store that several processes share to the journal
// beside its dump, from the request that made each change, so that the journal holds every
// change that was answered, in the order the changes to each session were made.
//
// Each change is first made in the shared store, then appended as one record in one system
// write (O_APPEND: appends of several processes never interleave, and none of them waits for
// another's). The generation it goes to is read after the change was made, so a compaction
// that starts a new generation cannot lose it: either the record is in the new generation, or
// the change was in the store before the new generation began and so in the dump the compaction
// writes from the store. A process that dies before its append leaves its change in the shared
// store, which keeps it; only a crash of the machine loses it (the next dump has it).
//
// Syncing: under kEverySecond a thread of each appending process syncs what it appended about
// once a second (the same thread looks, under every policy, whether the journal's name still
// holds its file); under kAlways each append returns once it is on the disk; a destroy is synced
// before it returns under any policy but kNever, since a session a user logged out of must not
// come back after a crash.
//
// Compaction: once the journal outgrows the dump (JournalShared::appended) one process, the one
// that takes the lock file's compaction byte, creates the next generation, seals the current
// one, publishes the next, and writes the dump from the store on a thread of its own
// (journal/journal_compaction.h).
//
// Thread rules: append, expired and evicted may be called from any thread at once; stop() and
// the destructor from one thread while no other uses the writer. After fork() the child's first
// append starts its own sync thread and lock file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "dump/session_dump.h"
#include "journal/journal_options.h"
#include "journal/journal_record.h"
#include "journal/journal_shared.h"
#include "port/fork_registry.h"
#include "port/log_file.h"
#include "store/evicted_keys.h"

namespace tallowcask {

struct JournalWriterStats {
  int64_t records = 0;  // appended by this process
  int64_t bytes = 0;
  int64_t syncs = 0;
  int64_t failed = 0;       // appends that failed
  int64_t compactions = 0;  // finished by this process
};

class JournalWriter {
 public:
  // `shared` lives in the shared store's mapping; `source` gives the store's sessions to the
  // dump a compaction writes. The path must be the dump's.
  JournalWriter(const char* dump_path, JournalShared* shared, const DumpSource& source,
                const JournalOptions& options = {});
  ~JournalWriter();
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;

  // Appends `record` (its writer field is set here). `durable`: returns only once the record is
  // on the disk (not under kNever). 0, or -1 when the file did not take it whole (said once per
  // run of failures, with the file and the system's reason; the next compaction makes the
  // files whole again).
  int append(const JournalRecord& record, bool durable = false);

  // The records of a write, a touch, a destroy, an expiry sweep and evictions.
  int write(const char* key, uint32_t key_length, const char* bytes, int32_t length, int64_t stamp);
  int restamp(const char* key, uint32_t key_length, int64_t stamp);
  int destroy(const char* key, uint32_t key_length);
  int expired(int64_t oldest_kept);
  int evicted(const EvictedKeys& keys);

  // Syncs what this process appended and stops its threads (a compaction under way finishes
  // first). A later append starts them again. 0, or -1 when the last sync failed.
  int stop();

  // For tests: compacts now, on the calling thread, if no other process compacts. 0, or -1.
  int compact_now();

  JournalWriterStats stats() const;
  const std::string& dump_path() const { return dump_path_; }
  const JournalShared* shared() const { return shared_; }

 private:
  // A generation's file as this process has it open. Kept in a small ring, so that an append
  // that read the previous one still holds an open file while the next is installed.
  struct Open {
    std::atomic<uint64_t> generation{0};
    std::atomic<intptr_t> handle{-1};
    std::atomic<bool> dirty{false};  // appended to since its last sync
    // Threads writing to or syncing `handle` now: a slot retired for a newer generation closes
    // its file only once none is left, so that no call writes to a closed descriptor (or to
    // whatever file the system gave its number to next).
    std::atomic<int32_t> users{0};
  };
  static constexpr int kRing = 4;

  // The open file of `generation`, opening it (and retiring the oldest) when needed; null when
  // it cannot be opened.
  Open* file_for(uint64_t generation);
  // `open`'s file held for one write or sync until release(); not open (-1) when the slot has
  // none or, when `generation` is not 0, holds another generation now.
  static intptr_t use(Open* open, uint64_t generation = 0);
  static void release(Open* open) { open->users.fetch_sub(1, std::memory_order_release); }
  void ensure_sync_thread();
  void sync_loop();
  void check_name();
  void lose_generation(uint64_t generation);  // says so once, and asks for a compaction
  int sync_dirty();
  void report(const char* step, int error);
  void maybe_compact();
  bool compact_claimed();  // with the compaction byte held

  const std::string dump_path_;
  JournalShared* const shared_;
  const DumpSource source_;
  const JournalOptions options_;

  Open ring_[kRing];
  std::atomic<int> newest_{-1};  // the ring's slot of the newest generation opened
  std::mutex open_mutex_;        // orders installs into the ring (held for no system call)

  std::atomic<int64_t> owner_pid_{0};
  std::mutex thread_mutex_;
  std::condition_variable thread_wake_;
  std::thread* sync_thread_ = nullptr;
  std::atomic<bool> sync_started_{false};  // sync_thread_ runs: the appends' look without the mutex
  std::thread* compactor_ = nullptr;
  bool stopping_ = false;
  std::atomic<bool> compacting_{false};

  // PATH.lock, opened by the first compaction: its byte kCompactionByte is held by the process
  // that compacts. Used by one compaction at a time (compacting_).
  port::LockFile lock_;

  std::atomic<bool> failing_{false};  // the last append failed, and said so
  // A generation whose file was removed or replaced while in use: appends to it fail until a
  // compaction publishes the next.
  std::atomic<uint64_t> lost_generation_{0};
  std::atomic<int64_t> records_{0}, bytes_{0}, syncs_{0}, failed_{0}, compactions_{0};

  void lock_for_fork();
  void unlock_after_fork();
  void after_fork_in_child();
  friend class port::ForkRegistry<JournalWriter>;
  JournalWriter* next_live_ = nullptr;
};

// The lock file's byte that a compacting process holds.
inline constexpr int64_t kCompactionByte = 1;

}  // namespace tallowcask
