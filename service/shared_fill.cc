#include "service/shared_fill.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "journal/journal_reader.h"
#include "journal/journal_record.h"
#include "journal/journal_replay.h"
#include "port/file.h"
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

// Damage the replay passed over: a copy of the file as it was is kept for an operator, and the
// records that check after it were served.
void keep_damage(const char* dump_path, const ReplayCounts& counts) {
  const std::string path =
      counts.damaged_next ? next_journal_path(dump_path) : journal_path(dump_path);
  char error[512];
  char* kept = keep_damaged_copy(path.c_str(), error, sizeof error);
  port::print_message(
      "tallowcask: %s is damaged at byte %lld (%lld bytes in %lld places are not records); the "
      "records that check after the damage are served. %s%s%s; the next compaction writes a new "
      "dump and journal. Look at the copy with tallowcask-dump, and check the disk",
      path.c_str(), static_cast<long long>(counts.first_damage),
      static_cast<long long>(counts.damaged_bytes), static_cast<long long>(counts.damaged_runs),
      kept != nullptr ? "The file as it was is kept as " : "No copy of it could be kept (",
      kept != nullptr ? kept : error, kept != nullptr ? "" : ")");
  std::free(kept);
}

// Whether the bytes after the last whole record at `offset` hold a record of a size the file
// has room for: one that does not check is damage, not a write cut short.
bool whole_record_follows(const port::LogFile& file, int64_t offset) {
  unsigned char prefix[fmt::kRecordPrefixSize];
  if (port::read_log_at(file, offset, prefix, sizeof prefix) != static_cast<int64_t>(sizeof prefix))
    return false;
  const uint32_t size = static_cast<uint32_t>(prefix[4]) | static_cast<uint32_t>(prefix[5]) << 8 |
                        static_cast<uint32_t>(prefix[6]) << 16 |
                        static_cast<uint32_t>(prefix[7]) << 24;
  return offset + static_cast<int64_t>(sizeof prefix) + size <= port::log_size(file);
}

// The journal's name holds no file (a folder, a FIFO, a link of this user's): nothing of it can
// be read as a journal, so it is moved aside and a new journal starts rather than persistence
// stopping for good. A regular file others may write may hold sessions: an operator decides.
bool set_aside_what_is_no_journal(const std::string& path) {
  int64_t owner = -1;
  const port::OpenRefusal refusal = port::inspect_kept(path.c_str(), &owner);
  if (refusal == port::OpenRefusal::kNone || refusal == port::OpenRefusal::kMissing)
    return false;
  if (refusal == port::OpenRefusal::kNotRegular || refusal == port::OpenRefusal::kLink) {
    char aside[4096];
    if (port::set_aside(path.c_str(), aside, sizeof aside) == 0) {
      port::print_message(
          "tallowcask: %s is not a regular file, so it cannot be the journal; it is kept as %s, "
          "and a new journal starts",
          path.c_str(), aside);
      return true;
    }
  }
  char why[768];
  if (refusal == port::OpenRefusal::kSystemError)
    port::print_message(
        "tallowcask: could not read %s (%s); the sessions read so far are served. Check the "
        "file and its folder",
        path.c_str(), std::strerror(errno));
  else
    port::print_message(
        "tallowcask: refusing the journal: %s; the sessions read so far are served, and every "
        "change is answered as failed until it is gone",
        port::describe_refusal(path.c_str(), refusal, owner, why, sizeof why));
  return false;
}

// Makes the generation where the replay ended the one appends go on in. 0, or -1.
int ready_journal(const char* dump_path, JournalCursor* cursor, const FillStats& stats,
                  JournalShared* journal) {
  uint64_t generation = cursor->generation != 0 ? cursor->generation : 1;
  if (!port::is_open(cursor->file)) {
    // There, but unreadable: never replaced while it may hold sessions.
    if (stats.journal == FollowResult::kFailed &&
        !set_aside_what_is_no_journal(journal_path(dump_path)))
      return -1;
    if (create_generation(journal_path(dump_path), generation) != 0)
      return -1;
  } else if (cursor->sealed_to != 0) {
    // A compaction sealed this generation and died before its successor was there.
    generation = cursor->sealed_to;
    if (create_generation(next_journal_path(dump_path), generation) != 0)
      return -1;
  } else if (stats.journal == FollowResult::kTorn) {
    // This process is alone on the files: the next append must not land behind what follows
    // the last whole record. A whole record there that does not check is damage, kept aside in
    // a copy first; anything shorter is a write a crash cut short.
    if (whole_record_follows(cursor->file, cursor->offset)) {
      ReplayCounts counts = stats.counts;
      counts.first_damage = cursor->offset;
      counts.damaged_bytes = stats.counts.torn_bytes;
      counts.damaged_runs = 1;
      counts.damaged_next = cursor->next_file;
      keep_damage(dump_path, counts);
      journal->wants_compaction.store(1, std::memory_order_release);
    } else {
      port::print_message(
          "tallowcask: the last %lld bytes of %s are not a whole record (a write cut short by a "
          "crash); the sessions before them are served, and the bytes are removed",
          static_cast<long long>(stats.counts.torn_bytes),
          (cursor->next_file ? next_journal_path(dump_path) : journal_path(dump_path)).c_str());
    }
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
  if (stats.counts.damaged_runs > 0) {
    keep_damage(dump_path, stats.counts);
    journal->wants_compaction.store(1, std::memory_order_release);
  }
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
