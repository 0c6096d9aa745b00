#include "journal/journal_replay.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dump/session_dump.h"
#include "port/clock.h"
#include "port/file.h"
#include "port/heap.h"
#include "store/expire.h"

namespace tallowcask {
namespace {

namespace fmt = journal_format;

// Journal keys carry no terminator; the store takes NUL-terminated ones.
class KeyCopy {
 public:
  KeyCopy(const char* key, uint32_t length) {
    bytes_ = length < sizeof(inline_) ? inline_ : static_cast<char*>(port::heap_alloc(length + 1));
    if (bytes_ != nullptr) {
      std::memcpy(bytes_, key, length);
      bytes_[length] = '\0';
    }
  }
  ~KeyCopy() {
    if (bytes_ != inline_)
      port::heap_free(bytes_);
  }
  KeyCopy(const KeyCopy&) = delete;
  KeyCopy& operator=(const KeyCopy&) = delete;
  const char* get() const { return bytes_; }

 private:
  char inline_[128];
  char* bytes_;
};

}  // namespace

// A stored key's stamp becomes `stamp`; nothing happens for a key not stored.
void restamp(SessionStore* store, const char* key, uint32_t length, int64_t stamp) {
  store->restamp(key, length, nullptr, stamp);
}

namespace {

// Opens the file that carries generation `generation`: PATH.journal.next while a compaction is
// under way, PATH.journal once it is done. 0 when found, 1 when not there (yet), 2 when
// PATH.journal is already past it.
int open_generation(const char* dump_path, uint64_t generation, JournalCursor* cursor) {
  uint64_t found = 0;
  port::LogFile file;
  if (open_journal(next_journal_path(dump_path).c_str(), &file, &found) == 0) {
    if (found == generation) {
      cursor->file = file;
      cursor->next_file = true;
    } else {
      port::close_log(&file);
    }
  }
  if (!port::is_open(cursor->file)) {
    if (open_journal(journal_path(dump_path).c_str(), &file, &found) != 0)
      return 1;
    if (found != generation) {
      port::close_log(&file);
      return found > generation ? 2 : 1;
    }
    cursor->file = file;
    cursor->next_file = false;
  }
  cursor->generation = generation;
  cursor->offset = fmt::kHeaderSize;
  cursor->sealed_to = 0;
  return 0;
}

}  // namespace

void close_retired(JournalCursor* cursor) {
  port::close_log(&cursor->retired);
}

std::string journal_path(const char* dump_path) {
  return std::string(dump_path) + ".journal";
}
std::string next_journal_path(const char* dump_path) {
  return std::string(dump_path) + ".journal.next";
}
std::string lock_path(const char* dump_path) {
  return std::string(dump_path) + ".lock";
}

int64_t expire_before(SessionStore* store, int64_t oldest_kept) {
  return expire_at(store, 0, oldest_kept);
}

int apply_record(SessionStore* store, const JournalRecord& record, int64_t* deferred_expiry) {
  switch (record.type) {
    case RecordType::kWrite:
    case RecordType::kTouch:
    case RecordType::kDestroy: {
      const KeyCopy key(record.key, record.key_length);
      if (key.get() == nullptr)
        return -1;
      if (record.type == RecordType::kWrite)
        return store->put(key.get(), record.data, record.data_length, record.value);
      if (record.type == RecordType::kTouch)
        restamp(store, key.get(), record.key_length, record.value);
      else
        store->erase(key.get());
      return 0;
    }
    case RecordType::kExpiry:
      if (deferred_expiry != nullptr) {
        if (record.value > *deferred_expiry)
          *deferred_expiry = record.value;
      } else {
        expire_before(store, record.value);
      }
      return 0;
    case RecordType::kSeal:
      return 0;
  }
  return 0;
}

FollowResult follow_journal(SessionStore* store, const char* dump_path, JournalCursor* cursor,
                            uint32_t own_writer, bool defer_expiry, ReplayCounts* counts) {
  if (!port::is_open(cursor->file)) {
    uint64_t generation = 0;
    port::LogFile file;
    const int rc = open_journal(journal_path(dump_path).c_str(), &file, &generation);
    if (rc == 1 || rc == 2)
      return FollowResult::kUpToDate;  // no journal yet, or one whose header is being written
    if (rc != 0) {
      counts->error = errno;
      return FollowResult::kFailed;
    }
    if (cursor->generation != 0 && generation != cursor->generation) {
      // A compaction came between the fill that found no journal and this one: what the
      // generations before held is in a dump this process has not read.
      port::close_log(&file);
      return FollowResult::kBehind;
    }
    cursor->file = file;
    cursor->generation = generation;
    cursor->offset = fmt::kHeaderSize;
    cursor->sealed_to = 0;
    cursor->next_file = false;
  }
  for (;;) {
    if (cursor->sealed_to != 0) {
      JournalCursor next;
      const int rc = open_generation(dump_path, cursor->sealed_to, &next);
      if (rc == 1)
        return FollowResult::kUpToDate;  // sealed, its successor not created yet
      if (rc == 2)
        return FollowResult::kBehind;
      port::close_log(&cursor->retired);
      next.retired = cursor->file;
      *cursor = next;
    }
    JournalReader reader(cursor->file, cursor->offset);
    JournalRecord record;
    ReadStep step;
    while ((step = reader.next(&record)) == ReadStep::kRecord) {
      // A compaction seals a journal to the generation after it, always. A seal naming any
      // other is damage (following one that names its own or an earlier generation would go
      // round the same files for ever): the journal ends before it, as at a torn record.
      if (record.type == RecordType::kSeal &&
          static_cast<uint64_t>(record.value) != cursor->generation + 1) {
        step = ReadStep::kTorn;
        break;
      }
      cursor->offset = reader.offset();
      if (record.type == RecordType::kSeal) {
        // Appends that read the generation before the next one was published may follow the
        // seal: they are read too, and the chain goes on once this file ends.
        cursor->sealed_to = static_cast<uint64_t>(record.value);
        continue;
      }
      if (own_writer != 0 && record.writer == own_writer) {
        ++counts->skipped;
        continue;
      }
      if (own_writer != 0)
        counts->last_foreign_writer = record.writer;
      if (apply_record(store, record, defer_expiry ? &counts->deferred_expiry : nullptr) != 0)
        return FollowResult::kFailed;
      ++counts->records;
    }
    if (reader.damaged_runs() > 0) {
      if (counts->first_damage < 0) {
        counts->first_damage = reader.first_damage();
        counts->damaged_next = cursor->next_file;
      }
      counts->damaged_runs += reader.damaged_runs();
      counts->damaged_bytes += reader.damaged_bytes();
    }
    if (step == ReadStep::kFailed) {
      counts->error = errno;
      return FollowResult::kFailed;
    }
    if (cursor->sealed_to != 0)
      continue;  // the end of a sealed journal (torn or not): the next generation follows
    if (step == ReadStep::kTorn) {
      const int64_t size = port::log_size(cursor->file);
      counts->torn_bytes = size > cursor->offset ? size - cursor->offset : 0;
      return FollowResult::kTorn;
    }
    return FollowResult::kUpToDate;
  }
}

char* keep_damaged_copy(const char* path, char* error, size_t error_size) {
  // Opened as a journal is (its rule, and a share mode that lets this process's own appender
  // keep it open on Windows), and read at offsets.
  port::LogFile from;
  if (port::open_log(path, &from) != 0) {
    int64_t owner = -1;
    port::describe_refusal(path, port::inspect_kept(path, &owner), owner, error, error_size);
    return nullptr;
  }
  port::TempFile copy;
  if (port::create_temp_beside(path, &copy) != 0) {
    port::describe_error(error, error_size);
    port::close_log(&from);
    return nullptr;
  }
  bool ok = true;
  static constexpr size_t kChunk = 1 << 16;
  auto* chunk = static_cast<unsigned char*>(port::heap_alloc(kChunk));
  ok = chunk != nullptr;
  int64_t at = 0;
  for (int64_t got = 0; ok && (got = port::read_log_at(from, at, chunk, kChunk)) != 0;) {
    ok = got > 0;
    for (int64_t put = 0; ok && put < got;) {
      const int64_t n = port::write_some(copy.file, chunk + put, static_cast<size_t>(got - put));
      ok = n > 0;
      put += n;
    }
    at += got;
  }
  port::heap_free(chunk);
  ok = ok && port::sync_file(copy.file) == 0;
  if (!ok)
    port::describe_error(error, error_size);
  ok = port::close_file(copy.file) == 0 && ok;
  port::close_log(&from);
  char stamp[32];
  const port::UtcTime t = port::utc_of(port::now_seconds());
  std::snprintf(stamp, sizeof stamp, "%04lld%02d%02dT%02d%02d%02dZ", static_cast<long long>(t.year),
                t.month, t.day, t.hour, t.minute, t.second);
  const size_t size = std::strlen(path) + sizeof stamp + 24;
  auto* name = static_cast<char*>(std::malloc(size));
  int rc = -1;
  for (int attempt = 1; ok && name != nullptr && attempt <= 100 && rc != 0; ++attempt) {
    if (attempt == 1)
      std::snprintf(name, size, "%s.damaged-%s", path, stamp);
    else
      std::snprintf(name, size, "%s.damaged-%s-%d", path, stamp, attempt);
    if (port::path_kind(name) != port::PathKind::kMissing)
      continue;
    rc = port::move_aside(copy.path, name);
    if (rc != 0)
      port::describe_error(error, error_size);
  }
  if (rc != 0) {
    if (name == nullptr)
      std::snprintf(error, error_size, "out of memory");
    port::remove_file(copy.path);
    std::free(name);
    name = nullptr;
  } else {
    port::sync_directory_of(name);
  }
  port::release_temp_path(&copy);
  return name;
}

int replay_journals(SessionStore* store, const char* dump_path, FillStats* stats,
                    JournalCursor* cursor) {
  JournalCursor own;
  JournalCursor* at = cursor != nullptr ? cursor : &own;
  stats->journal = follow_journal(store, dump_path, at, 0, true, &stats->counts);
  // No journal beside the dump: the next one to appear starts generation 1 on top of it.
  if (stats->journal == FollowResult::kUpToDate && !port::is_open(at->file))
    at->generation = 1;
  if (stats->counts.deferred_expiry != INT64_MIN)
    expire_before(store, stats->counts.deferred_expiry);
  close_retired(at);
  if (cursor == nullptr)
    port::close_log(&own.file);
  return stats->journal == FollowResult::kUpToDate || stats->journal == FollowResult::kTorn ? 0
                                                                                            : -1;
}

int fill_store(SessionStore* store, const char* dump_path, FillStats* stats,
               JournalCursor* cursor) {
  stats->dump_result = load_dump(store, dump_path);
  const int rc = replay_journals(store, dump_path, stats, cursor);
  return stats->dump_result == 0 && rc == 0 ? 0 : -1;
}

}  // namespace tallowcask
