// SessionSource: the sessions of a dump, one by one, read the way the module's loader reads
// them: through DumpReader, with a key met twice stopping the read as the loader stops at it.
// Every command of tallowcask-dump reads through it, so none of them judges a file otherwise.
//
// Where a journal lies beside the dump (PATH.journal, PATH.journal.next) the sessions are those
// the module would serve: the dump's records go into a store, the journal's records are
// replayed over it (journal/journal_replay.h), and the store's sessions come out, shard by
// shard. Unless told to read the dump alone. Nothing here writes, moves or removes a file.
//
// Thread rules: one source belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "dump/dump_reader.h"
#include "port/file.h"
#include "store/session_store.h"

namespace tallowcask::dumptool {

// Exit codes of every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitDamaged = 1;     // the file is not a valid dump (or not all of it)
inline constexpr int kExitUsage = 2;       // the command line is wrong
inline constexpr int kExitUnreadable = 3;  // missing, not a regular file, or a failed read
inline constexpr int kExitOutput = 4;      // the output could not be written

struct Session {
  std::string_view id;
  int64_t stamp;
  int32_t length;
  std::string_view data;  // empty unless the source was opened with data
  uint64_t offset;
};

class SessionSource {
 public:
  SessionSource() = default;
  ~SessionSource();
  SessionSource(const SessionSource&) = delete;
  SessionSource& operator=(const SessionSource&) = delete;

  // Opens the dump; `with_data` when the commands need the sessions' bytes; `dump_only` to
  // leave a journal beside it unread. Returns kExitOk, or an exit code with the message printed.
  int open(const char* path, bool with_data, bool dump_only = true);

  // Whether there is a dump file (in journal mode there may be a journal alone).
  bool has_dump() const { return file_ != port::kNoFile; }
  // Whether the sessions come from the dump and its journal (false: the dump alone).
  bool with_journal() const { return store_ != nullptr; }
  // Records the journal added, and the result of its replay (journal mode only).
  int64_t journal_records() const { return journal_records_; }

  // The next session; false at the end or at the first bad record (see finish()).
  bool next(Session* session);

  // After the last next(): kExitOk when the file was read to its end, else kExitDamaged (bad
  // record, printed with its offset, reason and the count of good records before it) or
  // kExitUnreadable (a read failed).
  int finish();

  const DumpReader& reader() const { return reader_; }

 private:
  const char* path_ = nullptr;
  port::FileHandle file_ = port::kNoFile;
  DumpReader reader_;
  bool with_data_ = false;
  std::string data_;
  std::string key_;
  // Every key read so far, to find one stored twice: views into chunks of 1 MiB whose bytes
  // stay where they are while the vector grows (a long string moves its buffer's pointer).
  std::unordered_set<std::string_view> keys_;
  std::vector<std::string> chunks_;
  size_t chunk_used_ = 0;

  std::string_view remember(std::string_view key);
  bool next_from_dump(Session* session);
  bool next_from_store(Session* session);
  int fill_from_journal();

  // Journal mode: the store filled as the module fills it, walked a shard at a time.
  SessionStore* store_ = nullptr;
  ShardSnapshot snapshot_;
  int32_t shard_ = -1;
  uint32_t position_ = 0;
  int64_t journal_records_ = 0;
  int journal_result_ = 0;
  uint64_t served_ = 0;
};

// Progress on standard error, a line per 100,000 sessions: only large files print any.
void report_progress(const char* what, uint64_t count);

}  // namespace tallowcask::dumptool
