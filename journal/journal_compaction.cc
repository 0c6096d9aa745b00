#include "journal/journal_compaction.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "journal/journal_reader.h"
#include "journal/journal_record.h"
#include "journal/journal_replay.h"
#include "port/clock.h"
#include "port/file.h"
#include "port/log_file.h"
#include "port/message.h"

namespace tallowcask {
namespace {

namespace fmt = journal_format;

int failed(JournalShared* shared, int64_t retry_seconds, const char* step, const std::string& path,
           int error) {
  const int64_t now = port::now_seconds();
  shared->last_compaction.store(now, std::memory_order_relaxed);
  shared->last_compaction_ok.store(0, std::memory_order_relaxed);
  shared->next_compaction_try.store(now + retry_seconds, std::memory_order_relaxed);
  if (step != nullptr) {
    port::print_message(
        "tallowcask: the journal's compaction could not %s %s (%s): the journal keeps "
        "growing and every change is still in it; it is tried again in %lld s",
        step, path.c_str(), std::strerror(error), static_cast<long long>(retry_seconds));
  }
  return -1;
}

// Steps 1 to 3: the next generation exists, the current one is sealed, appends go on in the next.
int start_next_generation(const char* dump_path, JournalShared* shared, uint32_t writer,
                          uint64_t current, int64_t retry_seconds) {
  const std::string journal = journal_path(dump_path);
  const std::string next = next_journal_path(dump_path);
  // What a compaction that died before it published its successor left, or something in the
  // way: a file is removed, anything else (a folder) moved aside.
  if (port::remove_log(next.c_str()) != 0) {
    char aside[4096];
    if (port::set_aside(next.c_str(), aside, sizeof aside) != 0)
      return failed(shared, retry_seconds, "remove what stands at", next, errno);
    port::print_message("tallowcask: %s was in the way of the next journal; it is kept as %s",
                        next.c_str(), aside);
  }
  unsigned char header[fmt::kHeaderSize];
  encode_header(current + 1, header);
  port::LogFile created;
  if (port::create_log(next.c_str(), header, sizeof header, &created) != 0)
    return failed(shared, retry_seconds, "create", next, errno);
  port::close_log(&created);

  port::LogFile sealed;
  uint64_t found = 0;
  const int opened = open_journal(journal.c_str(), &sealed, &found);
  if (opened == 1) {
    // The current generation's file was removed while in use: nothing is left to seal, and the
    // dump written from the store below holds every change it had.
    shared->appended.store(0, std::memory_order_relaxed);
    shared->generation.store(current + 1, std::memory_order_release);
    return 0;
  }
  if (opened != 0 || found != current) {
    const int error = opened == 0 ? EINVAL : errno;
    if (opened == 0)
      port::close_log(&sealed);
    port::remove_log(next.c_str());
    return failed(shared, retry_seconds, "open the current generation in", journal, error);
  }
  JournalRecord seal;
  seal.type = RecordType::kSeal;
  seal.writer = writer;
  seal.value = static_cast<int64_t>(current + 1);
  unsigned char bytes[fmt::kRecordPrefixSize + 13];
  encode_record(seal, bytes);
  const bool ok =
      port::append_log(sealed, bytes, encoded_size(seal)) == 0 && port::sync_log(sealed) == 0;
  const int error = errno;
  port::close_log(&sealed);
  if (!ok) {
    port::remove_log(next.c_str());
    return failed(shared, retry_seconds, "seal", journal, error);
  }
  shared->appended.store(0, std::memory_order_relaxed);
  shared->generation.store(current + 1, std::memory_order_release);
  return 0;
}

// Whether the current generation is still PATH.journal.next: a compaction died after it
// published it.
bool current_is_next(const char* dump_path, uint64_t current) {
  port::LogFile file;
  uint64_t found = 0;
  if (open_journal(next_journal_path(dump_path).c_str(), &file, &found) != 0)
    return false;
  port::close_log(&file);
  return found == current;
}

}  // namespace

int compact_journal(const char* dump_path, JournalShared* shared, const DumpSource& source,
                    uint32_t writer, int64_t retry_seconds) {
  const uint64_t current = shared->generation.load(std::memory_order_acquire);
  if (!current_is_next(dump_path, current) &&
      start_next_generation(dump_path, shared, writer, current, retry_seconds) != 0)
    return -1;
  // A failed append from now on is caught by the dump below or asks for the next compaction.
  const int32_t wanted = shared->wants_compaction.exchange(0, std::memory_order_acq_rel);
  if (save_dump_from(source, dump_path) != 0) {
    if (wanted != 0)
      shared->wants_compaction.store(1, std::memory_order_release);
    return failed(shared, retry_seconds, nullptr, dump_path, 0);  // save_dump has said why
  }
  const std::string journal = journal_path(dump_path);
  if (port::rename_log(next_journal_path(dump_path).c_str(), journal.c_str()) != 0)
    return failed(shared, retry_seconds, "move the next generation over", journal, errno);
  shared->dump_bytes.store(port::size_at(dump_path), std::memory_order_relaxed);
  shared->last_compaction.store(port::now_seconds(), std::memory_order_relaxed);
  shared->last_compaction_ok.store(1, std::memory_order_relaxed);
  return 0;
}

}  // namespace tallowcask
