/*
 * Hands out the sessions of a dump one at a time, either straight from the reader or from a store
 * filled with the dump and its journal; whether store_ is set decides which. The calls go in one
 * order: open(), next() until it returns false, then finish(), because next() alone does not tell
 * the end of the dump from a bad record. Both ways read the dump through next_from_dump(), so
 * duplicates and damage are judged alike.
 */
#include "dumptool/session_source.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "dumptool/message.h"
#include "journal/journal_replay.h"

namespace tallowcask::dumptool {
namespace {

constexpr size_t kChunkSize = size_t{1} << 20;

}  // namespace

SessionSource::~SessionSource() {
  if (file_ != port::kNoFile)
    port::close_file(file_);
  // The snapshot's entries point at the store's records, so it is emptied while the store still
  // exists.
  snapshot_.clear();
  delete store_;
}

int SessionSource::open(const char* path, bool with_data, bool dump_only) {
  // Only the pointer is kept, so the caller's text must outlive the source.
  path_ = path;
  with_data_ = with_data;
  port::OpenRefusal refusal;
  file_ = port::open_regular(path, &refusal);
  const std::string journal = journal_path(path);
  const std::string next = next_journal_path(path);
  const bool journal_beside =
      !dump_only && (port::path_kind(journal.c_str()) != port::PathKind::kMissing ||
                     port::path_kind(next.c_str()) != port::PathKind::kMissing);
  // Before the first compaction the module keeps a journal and no dump yet.
  if (file_ == port::kNoFile && refusal == port::OpenRefusal::kMissing && journal_beside)
    return fill_from_journal();
  // A dump that is there but cannot be opened fails even with a journal beside it: the journal
  // alone would leave out the dump's sessions.
  if (file_ == port::kNoFile) {
    char reason[256];
    if (refusal == port::OpenRefusal::kMissing)
      say("%s: no such file: give the dump's path, the one tallowcask.save_path names", path);
    else if (refusal == port::OpenRefusal::kNotRegular)
      say("%s: not a regular file: give the dump file itself", path);
    else
      say("%s: cannot open it (%s): run as a user that may read it", path,
          port::describe_error(reason, sizeof(reason)));
    return kExitUnreadable;
  }
  keys_.reserve(1024);
  if (!reader_.start(file_))
    return finish();
  return journal_beside ? fill_from_journal() : kExitOk;
}

// Reads the whole dump into a store, then replays the journal over it.
int SessionSource::fill_from_journal() {
  store_ = new SessionStore;
  const bool keep_data = with_data_;
  // The store needs the bytes whatever the caller asked for, and next_from_dump() skips them
  // otherwise; the caller's choice is put back before the store is walked.
  with_data_ = true;
  Session session;
  while (file_ != port::kNoFile && next_from_dump(&session)) {
    SessionRecord* record = allocate_record(
        session.id.data(), static_cast<uint32_t>(session.id.size()), session.length, session.stamp);
    if (record == nullptr) {
      say("out of memory reading %s: free memory, or read the dump alone with --dump-only", path_);
      return kExitUnreadable;
    }
    if (session.length > 0)
      std::memcpy(record->data(), session.data.data(), static_cast<size_t>(session.length));
    const AddResult added = store_->add_if_absent(record);
    if (added != AddResult::kAdded)
      release_record(record);
    if (added == AddResult::kNoRoom) {
      std::fprintf(stderr, "tallowcask-dump: out of memory reading %s\n", path_);
      return kExitUnreadable;
    }
  }
  with_data_ = keep_data;
  if (const int rc = finish())
    return rc;
  FillStats stats;
  journal_result_ = replay_journals(store_, path_, &stats);
  journal_records_ = stats.counts.records;
  // Not an error for open(): the sessions are still handed out, and finish() returns kExitDamaged
  // at the end because the result is kept.
  if (journal_result_ != 0) {
    say("%s: the journal beside it could not be read whole; the %" PRId64
        " records before the fault are applied (--dump-only reads the dump alone)",
        path_, journal_records_);
  }
  return kExitOk;
}

std::string_view SessionSource::remember(std::string_view key) {
  // A chunk must not grow once made, or the views into it would dangle. With 1,048,570 bytes used,
  // a key of 10 does not fit in 1 MiB, so a new chunk starts and the last 6 bytes stay unused.
  if (chunks_.empty() || chunk_used_ + key.size() > chunks_.back().size()) {
    chunks_.emplace_back(key.size() > kChunkSize ? key.size() : kChunkSize, '\0');
    chunk_used_ = 0;
  }
  char* at = chunks_.back().data() + chunk_used_;
  key.copy(at, key.size());
  chunk_used_ += key.size();
  return {at, key.size()};
}

bool SessionSource::next(Session* session) {
  return store_ != nullptr ? next_from_store(session) : next_from_dump(session);
}

bool SessionSource::next_from_store(Session* session) {
  // shard_ starts at -1, so the first call loads shard 0; shards without sessions are passed over.
  while (shard_ < kShardCount && (shard_ < 0 || position_ >= snapshot_.size())) {
    snapshot_.clear();
    position_ = 0;
    if (++shard_ < kShardCount && store_->snapshot_shard(shard_, &snapshot_) != 0) {
      say("out of memory walking the sessions: free memory, or read the dump alone with"
          " --dump-only");
      shard_ = kShardCount;
    }
  }
  if (shard_ >= kShardCount)
    return false;
  const SnapshotEntry& entry = snapshot_[position_++];
  // The views point into a record of the current snapshot; use them before the following next(),
  // which may clear it.
  session->id = {entry.record->key(), entry.record->key_length};
  session->stamp = entry.stamp;
  session->length = entry.record->length;
  session->data =
      with_data_ ? std::string_view(entry.record->data(), static_cast<size_t>(entry.record->length))
                 : std::string_view();
  session->offset = 0;
  report_progress(path_, ++served_);
  return true;
}

bool SessionSource::next_from_dump(Session* session) {
  DumpRecordHead head;
  if (!reader_.next(&head))
    return false;
  const std::string_view key(head.key, head.key_length);
  if (keys_.contains(key)) {
    reader_.mark_duplicate();
    return false;
  }
  const std::string_view id = remember(key);
  keys_.insert(id);
  if (with_data_) {
    // One buffer serves every record, so session->data holds only until the next call.
    data_.resize(static_cast<size_t>(head.length));
    if (!reader_.read_data(data_.data()))
      return false;
    session->data = data_;
  } else {
    if (!reader_.skip_data())
      return false;
    session->data = {};
  }
  session->id = id;
  session->stamp = head.stamp;
  session->length = head.length;
  session->offset = head.offset;
  if (store_ == nullptr)
    report_progress(path_, reader_.good_records());
  return true;
}

int SessionSource::finish() {
  if (reader_.fault() == DumpFault::kNone)
    return journal_result_ == 0 ? kExitOk : kExitDamaged;
  char reason[256];
  reader_.describe(reason, sizeof(reason));
  say("%s: bad record at byte %" PRIu64 ": %s; %" PRIu64 " good record%s before it", path_,
      reader_.fault_offset(), reason, reader_.good_records(),
      reader_.good_records() == 1 ? "" : "s");
  return reader_.fault() == DumpFault::kReadError ? kExitUnreadable : kExitDamaged;
}

void report_progress(const char* what, uint64_t count) {
  // Zero is a multiple too and would print a line. Callers must count in ones, or they could step
  // over a multiple.
  if (count == 0 || count % 100000 != 0)
    return;
  say("%s: %" PRIu64 " sessions", what, count);
}

}  // namespace tallowcask::dumptool
