#include "service/shared_fill.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "journal/journal_reader.h"
#include "journal/journal_record.h"
#include "journal/journal_replay.h"
#include "port/log_file.h"
#include "port/message.h"
#include "store/session_store.h"

namespace tallowcask {
namespace {

namespace fmt = journal_format;

// Copies every session of `from` into `to`, shard by shard. Returns false when the process heap
// refused a snapshot.
bool copy_sessions(SessionStore* from, SharedStore* to, SharedFill* fill) {
  ShardSnapshot snapshot;
  for (int32_t shard = 0; shard < kShardCount; ++shard) {
    if (from->snapshot_shard(shard, &snapshot) != 0)
      return false;
    for (const SnapshotEntry& entry : snapshot) {
      const SessionRecord* record = entry.record;
      EvictedKeys evicted;
      const int rc = to->put(record->key(), record->key_length, record->data(), record->length,
                             entry.stamp, kNoExpiry, &evicted);
      fill->evicted += static_cast<int64_t>(evicted.keys().size()) + evicted.lost();
      if (rc == 0)
        ++fill->sessions;
      else
        ++fill->evicted;
    }
    snapshot.clear();
  }
  // What was evicted to make room counted among the copied before.
  fill->sessions = static_cast<int64_t>(to->size());
  return true;
}

// Creates the journal of `generation` at `path` (nothing there yet). 0, or -1 (said why).
int create_generation(const std::string& path, uint64_t generation) {
  unsigned char header[fmt::kHeaderSize];
  encode_header(generation, header);
  port::LogFile file;
  const int rc = port::create_log(path.c_str(), header, sizeof header, &file);
  if (rc == 0) {
    port::close_log(&file);
    return 0;
  }
  port::print_message(
      "tallowcask: could not create the journal %s (%s): changes cannot be made durable and "
      "every write fails until it can; let the server's user write in that folder",
      path.c_str(), rc == 1 ? "something else has that name" : std::strerror(errno));
  return -1;
}

// Makes the generation where the replay ended the one appends go on in. 0, or -1.
int ready_journal(const char* dump_path, JournalCursor* cursor, const FillStats& stats,
                  JournalShared* journal) {
  uint64_t generation = cursor->generation != 0 ? cursor->generation : 1;
  if (!port::is_open(cursor->file)) {
    if (stats.journal == FollowResult::kFailed)
      return -1;  // there, but unreadable: never replaced while it may hold sessions
    if (create_generation(journal_path(dump_path), generation) != 0)
      return -1;
  } else if (cursor->sealed_to != 0) {
    // A compaction sealed this generation and died before its successor was there.
    generation = cursor->sealed_to;
    if (create_generation(next_journal_path(dump_path), generation) != 0)
      return -1;
  } else if (stats.journal == FollowResult::kTorn) {
    // This process is alone on the files: what follows the last whole record is a write that a
    // crash cut short, and the next append must not land behind it.
    if (port::truncate_log(cursor->file, cursor->offset) != 0 ||
        port::sync_log(cursor->file) != 0) {
      port::print_message(
          "tallowcask: could not cut the torn last record off the journal beside %s (%s): a "
          "compaction is asked for, which writes a new dump and journal",
          dump_path, std::strerror(errno));
      journal->wants_compaction.store(1, std::memory_order_release);
    }
  }
  const int64_t appended = port::is_open(cursor->file) && cursor->sealed_to == 0
                               ? cursor->offset - static_cast<int64_t>(fmt::kHeaderSize)
                               : 0;
  journal->appended.store(appended > 0 ? appended : 0, std::memory_order_relaxed);
  journal->dump_bytes.store(port::size_at(dump_path), std::memory_order_relaxed);
  journal->generation.store(generation, std::memory_order_release);
  return 0;
}

}  // namespace

int fill_shared_store(SharedStore* store, const char* dump_path, JournalShared* journal,
                      SharedFill* fill) {
  SessionStore read;
  FillStats stats;
  JournalCursor cursor;
  const int read_rc = fill_store(&read, dump_path, &stats, &cursor);
  fill->whole = read_rc == 0;
  const bool copied = copy_sessions(&read, store, fill);
  if (!copied)
    port::print_message(
        "tallowcask: out of memory copying the sessions of %s into the shared store: those not "
        "copied are not served; a compaction is asked for",
        dump_path);
  const int journal_rc = ready_journal(dump_path, &cursor, stats, journal);
  port::close_log(&cursor.file);
  close_retired(&cursor);
  // Sessions left out are in the files still; damage was kept aside by the loader. A new dump
  // from the store makes the files say what is served.
  if (!copied || fill->evicted > 0 || !fill->whole)
    journal->wants_compaction.store(1, std::memory_order_release);
  if (fill->evicted > 0)
    port::print_message(
        "tallowcask: the sessions of %s take more than tallowcask.max_memory (%lld bytes): the "
        "%lld written longest ago were evicted, %lld are served; raise the setting to keep them",
        dump_path, static_cast<long long>(store->max_bytes() - SharedStore::header_bytes()),
        static_cast<long long>(fill->evicted), static_cast<long long>(fill->sessions));
  return read_rc == 0 && copied && journal_rc == 0 ? 0 : -1;
}

}  // namespace tallowcask
