#include "journal/journal_writer.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <utility>

#include "journal/journal_compaction.h"
#include "journal/journal_reader.h"
#include "journal/journal_replay.h"
#include "port/clock.h"
#include "port/file.h"
#include "port/fork.h"
#include "port/fork_registry.h"
#include "port/heap.h"
#include "port/message.h"

namespace tallowcask {
namespace {

uint32_t own_process() {
  return static_cast<uint32_t>(port::process_id());
}

// An append that found no file for the generation it read tries again this often: a
// compaction may have moved on meanwhile.
constexpr int kAppendTries = 3;

// A thread running fn, or null when the system would not start one.
template <typename Fn>
std::thread* start_thread(Fn&& fn) {
  try {
    return new std::thread(std::forward<Fn>(fn));
  } catch (...) {
    return nullptr;
  }
}

JournalRecord keyed(RecordType type, const char* key, uint32_t key_length, int64_t value) {
  JournalRecord record;
  record.type = type;
  record.key = key;
  record.key_length = key_length;
  record.value = value;
  return record;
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

JournalWriter::JournalWriter(const char* dump_path, JournalShared* shared, const DumpSource& source,
                             const JournalOptions& options)
    : dump_path_(dump_path), shared_(shared), source_(source), options_(options) {
  owner_pid_.store(port::process_id(), std::memory_order_relaxed);
  port::ForkRegistry<JournalWriter>::add(this);
}

JournalWriter::~JournalWriter() {
  stop();
  port::ForkRegistry<JournalWriter>::remove(this);
  for (Open& open : ring_) {
    port::LogFile file{open.handle.exchange(-1)};
    port::close_log(&file);
  }
  port::close_lock_file(&lock_);
}

// ---- Appending -------------------------------------------------------------------------------

JournalWriter::Open* JournalWriter::file_for(uint64_t generation) {
  const int newest = newest_.load(std::memory_order_acquire);
  if (newest >= 0 && ring_[newest].generation.load(std::memory_order_acquire) == generation)
    return &ring_[newest];
  for (Open& open : ring_) {
    if (open.generation.load(std::memory_order_acquire) == generation &&
        open.handle.load(std::memory_order_acquire) != -1)
      return &open;
  }
  // Mid-compaction the generation is PATH.journal.next, once it is done PATH.journal.
  port::LogFile file;
  uint64_t found = 0;
  bool ok = false;
  for (const std::string& path :
       {next_journal_path(dump_path_.c_str()), journal_path(dump_path_.c_str())}) {
    if (open_journal(path.c_str(), &file, &found) == 0) {
      if (found == generation) {
        ok = true;
        break;
      }
      port::close_log(&file);
    }
  }
  if (!ok)
    return nullptr;
  Open* slot = nullptr;
  port::LogFile retired;
  bool retired_dirty = false;
  {
    std::lock_guard<std::mutex> hold(open_mutex_);
    for (Open& open : ring_) {
      if (open.generation.load(std::memory_order_relaxed) == generation &&
          open.handle.load(std::memory_order_relaxed) != -1)
        slot = &open;
    }
    if (slot == nullptr) {
      const int index = (newest_.load(std::memory_order_relaxed) + 1) % kRing;
      slot = &ring_[index];
      retired.handle = slot->handle.exchange(-1, std::memory_order_seq_cst);
      // A call that took the old file before the exchange finishes its write or sync first
      // (one system call); one that comes after finds no file and looks again.
      while (slot->users.load(std::memory_order_seq_cst) != 0)
        std::this_thread::yield();
      retired_dirty = slot->dirty.exchange(false, std::memory_order_acq_rel);
      slot->generation.store(generation, std::memory_order_release);
      slot->handle.store(file.handle, std::memory_order_release);
      file.handle = -1;
      newest_.store(index, std::memory_order_release);
    }
  }
  port::close_log(&file);  // another thread installed it first
  if (port::is_open(retired)) {
    if (retired_dirty)
      port::sync_log(retired);
    port::close_log(&retired);
  }
  return slot;
}

intptr_t JournalWriter::use(Open* open, uint64_t generation) {
  open->users.fetch_add(1, std::memory_order_seq_cst);
  const intptr_t handle = open->handle.load(std::memory_order_seq_cst);
  if (handle == -1 ||
      (generation != 0 && open->generation.load(std::memory_order_acquire) != generation)) {
    release(open);
    return -1;
  }
  return handle;
}

int JournalWriter::append(const JournalRecord& in, bool durable) {
  JournalRecord record = in;
  record.writer = own_process();
  const size_t size = encoded_size(record);
  // Room on the stack for the records of sessions of a few KiB (most), so that they take no
  // heap block.
  unsigned char small[4096];
  unsigned char* bytes =
      size <= sizeof small ? small : static_cast<unsigned char*>(port::heap_alloc(size));
  if (bytes == nullptr) {
    report("encode (out of memory)", ENOMEM);
    shared_->wants_compaction.store(1, std::memory_order_release);
    failed_.fetch_add(1, std::memory_order_relaxed);
    return -1;
  }
  encode_record(record, bytes);
  int rc = -1;
  int error = 0;
  const char* step = "open";
  for (int attempt = 0; attempt < kAppendTries; ++attempt) {
    const uint64_t generation = shared_->generation.load(std::memory_order_acquire);
    if (generation == lost_generation_.load(std::memory_order_acquire)) {
      error = ENOENT;
      step = "find";
      maybe_compact();
      break;
    }
    Open* open = file_for(generation);
    if (open == nullptr) {
      error = errno;
      continue;  // a compaction may have moved on between the read and the open
    }
    const port::LogFile file{use(open, generation)};
    if (!port::is_open(file))
      continue;  // retired meanwhile for a newer generation
    if (port::append_log(file, bytes, size) != 0) {
      error = errno;
      step = "append";
      release(open);
      break;
    }
    open->dirty.store(true, std::memory_order_release);
    shared_->appended.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
    rc = 0;
    if (options_.fsync == FsyncPolicy::kAlways ||
        (durable && options_.fsync != FsyncPolicy::kNever)) {
      if (port::sync_log(file) != 0) {
        error = errno;
        step = "sync";
        rc = -1;
      } else {
        syncs_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    release(open);
    break;
  }
  if (bytes != small)
    port::heap_free(bytes, size);
  // The generation appends go to has no file any more (removed while in use; a process that
  // had it open finds out at its next look, one that starts now here): given up as such.
  if (rc != 0 && std::strcmp(step, "open") == 0 && error == ENOENT) {
    const uint64_t generation = shared_->generation.load(std::memory_order_acquire);
    if (!port::path_exists(journal_path(dump_path_.c_str()).c_str()) &&
        !port::path_exists(next_journal_path(dump_path_.c_str()).c_str())) {
      lose_generation(generation);
      step = "find";
    }
  }
  if (rc != 0) {
    report(step, error);
    shared_->wants_compaction.store(1, std::memory_order_release);
    failed_.fetch_add(1, std::memory_order_relaxed);
    return -1;
  }
  failing_.store(false, std::memory_order_relaxed);
  records_.fetch_add(1, std::memory_order_relaxed);
  bytes_.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
  ensure_sync_thread();
  maybe_compact();
  return 0;
}

int JournalWriter::write(const char* key, uint32_t key_length, const char* bytes, int32_t length,
                         int64_t stamp) {
  JournalRecord record = keyed(RecordType::kWrite, key, key_length, stamp);
  record.data = bytes;
  record.data_length = length;
  return append(record);
}

int JournalWriter::restamp(const char* key, uint32_t key_length, int64_t stamp) {
  return append(keyed(RecordType::kTouch, key, key_length, stamp));
}

int JournalWriter::destroy(const char* key, uint32_t key_length) {
  return append(keyed(RecordType::kDestroy, key, key_length, 0), true);
}

int JournalWriter::expired(int64_t oldest_kept) {
  JournalRecord record;
  record.type = RecordType::kExpiry;
  record.value = oldest_kept;
  return append(record);
}

int JournalWriter::evicted(const EvictedKeys& keys) {
  int rc = 0;
  for (const std::string& key : keys.keys()) {
    if (append(keyed(RecordType::kDestroy, key.data(), static_cast<uint32_t>(key.size()), 0)) != 0)
      rc = -1;
  }
  if (keys.lost() > 0)
    shared_->wants_compaction.store(1, std::memory_order_release);  // only a dump has them
  return rc;
}

// Once per run of failures: the next append that succeeds allows the next message. The message
// names the real cause: a file in the way (and what to do with it), the folder gone, or the
// system's reason for the step that failed.
void JournalWriter::report(const char* step, int error) {
  if (failing_.exchange(true, std::memory_order_relaxed))
    return;
  const std::string path = journal_path(dump_path_.c_str());
  int64_t owner = -1;
  const port::OpenRefusal refusal = port::inspect_kept(path.c_str(), &owner);
  if (refusal != port::OpenRefusal::kNone && refusal != port::OpenRefusal::kMissing &&
      refusal != port::OpenRefusal::kSystemError) {
    char why[768];
    port::print_message(
        "tallowcask: cannot keep the journal: %s. Changes are in the shared store but not on "
        "the disk, and the requests are told they failed",
        port::describe_refusal(path.c_str(), refusal, owner, why, sizeof why));
    return;
  }
  if (port::folder_gone(path.c_str())) {
    port::print_message(
        "tallowcask: cannot keep the journal: the folder of %s does not exist (%s failed: %s). "
        "Create it (again, if it was removed while serving), owned by this server's user and "
        "writable by it alone; until then changes are in the shared store only, the requests are "
        "told they failed, and a crash of the machine loses them",
        path.c_str(), step, std::strerror(error));
    return;
  }
  port::print_message(
      "tallowcask: could not %s the journal %s (%s): the change is in the shared store but not "
      "on the disk, and the request is told it failed; free space on the disk or fix the "
      "folder, and the next compaction writes everything to a new dump",
      step, path.c_str(), error != 0 ? std::strerror(error) : "no journal file");
}

// ---- Syncing ---------------------------------------------------------------------------------

void JournalWriter::ensure_sync_thread() {
  if (sync_started_.load(std::memory_order_acquire))
    return;
  std::lock_guard<std::mutex> hold(thread_mutex_);
  if (sync_thread_ != nullptr || stopping_)
    return;
  sync_thread_ = start_thread([this] { sync_loop(); });
  sync_started_.store(sync_thread_ != nullptr, std::memory_order_release);
}

void JournalWriter::sync_loop() {
  std::unique_lock<std::mutex> hold(thread_mutex_);
  while (!stopping_) {
    thread_wake_.wait_for(hold, std::chrono::microseconds(options_.sync_interval_us));
    hold.unlock();
    if (options_.fsync == FsyncPolicy::kEverySecond)
      sync_dirty();
    check_name();
    hold.lock();
  }
}

// The journal removed or replaced while in use (an operator, a cleanup job, the folder gone):
// appends to it would reach no file a fill reads. The generation is given up: appends to it are
// answered as failed, and a compaction writes what the store holds to a new dump and journal.
void JournalWriter::check_name() {
  const int newest = newest_.load(std::memory_order_acquire);
  if (newest < 0)
    return;
  Open& open = ring_[newest];
  const uint64_t generation = open.generation.load(std::memory_order_acquire);
  if (generation == 0)
    return;
  const port::LogFile file{use(&open, generation)};
  if (!port::is_open(file))
    return;
  const std::string journal = journal_path(dump_path_.c_str());
  const bool named = generation != shared_->generation.load(std::memory_order_acquire) ||
                     lost_generation_.load(std::memory_order_relaxed) == generation ||
                     port::same_log(file, journal.c_str()) ||
                     port::same_log(file, next_journal_path(dump_path_.c_str()).c_str());
  release(&open);
  if (!named)
    lose_generation(generation);
}

void JournalWriter::lose_generation(uint64_t generation) {
  if (lost_generation_.exchange(generation, std::memory_order_acq_rel) == generation)
    return;                                         // said already
  failing_.store(true, std::memory_order_relaxed);  // this line says why appends fail
  const std::string journal = journal_path(dump_path_.c_str());
  port::print_message(
      "tallowcask: %s was removed or replaced while in use: the changes since are in the "
      "shared store only, and are answered as failed until a compaction has written a new dump "
      "and journal%s",
      journal.c_str(),
      port::folder_gone(journal.c_str()) ? "; its folder is gone: create it again, owned by this "
                                           "server's user and writable by it alone"
                                         : "");
  shared_->wants_compaction.store(1, std::memory_order_release);
  maybe_compact();
}

int JournalWriter::sync_dirty() {
  int rc = 0;
  for (Open& open : ring_) {
    // The file first: one retired meanwhile is synced, if dirty, by the call that retires it,
    // which waits for this one to let go of it before it reads the flag.
    const port::LogFile file{use(&open)};
    if (!port::is_open(file))
      continue;
    if (!open.dirty.exchange(false, std::memory_order_acq_rel)) {
      release(&open);
      continue;
    }
    if (port::sync_log(file) != 0) {
      open.dirty.store(true, std::memory_order_release);
      report("sync", errno);
      rc = -1;
    } else {
      syncs_.fetch_add(1, std::memory_order_relaxed);
    }
    release(&open);
  }
  return rc;
}

int JournalWriter::stop() {
  std::thread* sync = nullptr;
  std::thread* compactor = nullptr;
  {
    std::lock_guard<std::mutex> hold(thread_mutex_);
    stopping_ = true;
    std::swap(sync, sync_thread_);
    sync_started_.store(false, std::memory_order_release);
    std::swap(compactor, compactor_);
    thread_wake_.notify_all();
  }
  for (std::thread* thread : {sync, compactor}) {
    if (thread != nullptr && thread->joinable())
      thread->join();
    delete thread;
  }
  int rc = options_.fsync == FsyncPolicy::kNever ? 0 : sync_dirty();
  // Changes the journal did not take are in the shared store, which keeps them while its file
  // does: the stop says what a crash of the machine before the next compaction would lose.
  const int64_t failed = failed_.load(std::memory_order_relaxed);
  if (failed > 0 && shared_->wants_compaction.load(std::memory_order_acquire) != 0) {
    port::print_message(
        "tallowcask: stopping while the journal beside %s lacks %lld changes of this process "
        "that it could not take: they are in the shared store, which keeps them while its file "
        "does, and are lost if the machine crashes before a compaction writes them to a dump; "
        "fix the cause named above",
        dump_path_.c_str(), static_cast<long long>(failed));
    rc = -1;
  }
  std::lock_guard<std::mutex> hold(thread_mutex_);
  stopping_ = false;
  return rc;
}

// ---- Compaction ------------------------------------------------------------------------------

void JournalWriter::maybe_compact() {
  const int64_t appended = shared_->appended.load(std::memory_order_relaxed);
  const bool wanted = shared_->wants_compaction.load(std::memory_order_relaxed) != 0 ||
                      (appended >= options_.compact_min_bytes &&
                       appended > shared_->dump_bytes.load(std::memory_order_relaxed));
  if (!wanted || compacting_.load(std::memory_order_relaxed))
    return;
  if (port::now_seconds() < shared_->next_compaction_try.load(std::memory_order_relaxed))
    return;
  if (compacting_.exchange(true, std::memory_order_acq_rel))
    return;
  std::thread* finished = nullptr;
  {
    std::lock_guard<std::mutex> hold(thread_mutex_);
    std::swap(finished, compactor_);
    if (!stopping_) {
      compactor_ = start_thread([this] {
        compact_claimed();
        compacting_.store(false, std::memory_order_release);
      });
    }
    if (compactor_ == nullptr)
      compacting_.store(false, std::memory_order_release);
  }
  if (finished != nullptr) {  // done already: compacting_ was clear
    if (finished->joinable())
      finished->join();
    delete finished;
  }
}

// Takes the compaction byte without waiting: a process that finds it held leaves the work to
// its holder and does not look again for a second.
bool JournalWriter::compact_claimed() {
  if (port::folder_gone(dump_path_.c_str())) {
    // Nothing can be written there, the lock file included: say so, and try again later.
    port::print_message(
        "tallowcask: could not save the sessions to %s: its folder is gone; create it again, "
        "owned by this server's user and writable by it alone. Until then every change is in "
        "the shared store only (a crash of the machine loses them); tried again in %lld s",
        dump_path_.c_str(), static_cast<long long>(options_.compaction_retry_seconds));
    shared_->next_compaction_try.store(port::now_seconds() + options_.compaction_retry_seconds,
                                       std::memory_order_relaxed);
    return false;
  }
  if (lock_.handle == -1 &&
      port::open_lock_file(lock_path(dump_path_.c_str()).c_str(), &lock_) != 0)
    return false;
  if (port::lock_slot(lock_, kCompactionByte, port::LockMode::kExclusive, false) != 0) {
    int64_t retry = port::now_seconds() + 1;
    int64_t seen = shared_->next_compaction_try.load(std::memory_order_relaxed);
    while (seen < retry && !shared_->next_compaction_try.compare_exchange_weak(
                               seen, retry, std::memory_order_relaxed)) {
    }
    return false;
  }
  const int rc = compact_journal(dump_path_.c_str(), shared_, source_, own_process(),
                                 options_.compaction_retry_seconds);
  port::unlock_slot(lock_, kCompactionByte);
  if (rc == 0)
    compactions_.fetch_add(1, std::memory_order_relaxed);
  return rc == 0;
}

int JournalWriter::compact_now() {
  while (compacting_.exchange(true, std::memory_order_acq_rel))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // this process's own ends soon
  const bool ok = compact_claimed();
  compacting_.store(false, std::memory_order_release);
  return ok ? 0 : -1;
}

JournalWriterStats JournalWriter::stats() const {
  JournalWriterStats stats;
  stats.records = records_.load(std::memory_order_relaxed);
  stats.bytes = bytes_.load(std::memory_order_relaxed);
  stats.syncs = syncs_.load(std::memory_order_relaxed);
  stats.failed = failed_.load(std::memory_order_relaxed);
  stats.compactions = compactions_.load(std::memory_order_relaxed);
  return stats;
}

// ---- Forking ---------------------------------------------------------------------------------

void JournalWriter::lock_for_fork() {
  thread_mutex_.lock();
  open_mutex_.lock();
}

void JournalWriter::unlock_after_fork() {
  open_mutex_.unlock();
  thread_mutex_.unlock();
}

// The parent's threads are not the child's, nor is its hold of the compaction byte: the lock
// file's description is shared with the parent, so the child opens its own when it compacts.
void JournalWriter::after_fork_in_child() {
  for (Open& open : ring_)
    open.users.store(0, std::memory_order_relaxed);  // the parent's other threads are not here
  sync_thread_ = nullptr;
  sync_started_.store(false, std::memory_order_relaxed);
  compactor_ = nullptr;
  stopping_ = false;
  compacting_.store(false, std::memory_order_relaxed);
  port::close_lock_file(&lock_);
  owner_pid_.store(port::process_id(), std::memory_order_relaxed);
}

}  // namespace tallowcask
