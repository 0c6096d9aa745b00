// The dump writer. The format it writes is described in dump/dump_format.h, its companion in
// dump/dump_sum.h.
//
// Shard by shard, the writer takes a snapshot (SessionStore::snapshot_shard: a reference on each
// record and its stamp, under the shard's shared lock, into space allocated beforehand); the
// records go out after unlocking, so requests on that shard wait only while references are
// taken. A record's key and bytes never change once stored (a write swaps in a new record), so
// a referenced record is the session as it was when its shard was taken.
//
// The dump goes to a private temporary file beside it, every write checked, then synced; its
// companion likewise; then the old companion is removed and both files are moved into place.
// Until that move the old dump stays exactly as it was, whatever goes wrong (full disk, crash,
// kill); after a failure the temporary files are removed, and those a killed save left behind
// are removed by the next save or start-up.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dump/dump_format.h"
#include "dump/dump_sum.h"
#include "dump/kept_dump.h"
#include "dump/session_dump.h"
#include "port/crc32c.h"
#include "port/file.h"
#include "port/heap.h"
#include "port/message.h"

namespace tallowcask {
namespace {

namespace fmt = dump_format;

constexpr size_t kBufferSize = size_t{1} << 20;
// How much is written before the system is asked to start putting it on the disk: the disk
// then writes while the save gathers the next records, and the final sync waits for the last
// few MiB only instead of the whole file.
constexpr uint64_t kWritebackStep = uint64_t{8} << 20;
constexpr size_t kReasonSize = 256;

// Collects what it writes into large writes, and keeps the count, length and CRC-32C of it all.
class Writer {
 public:
  explicit Writer(port::FileHandle file) : file_(file) {
    buffer_ = static_cast<char*>(port::heap_alloc(kBufferSize));
  }
  ~Writer() { port::heap_free(buffer_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  bool ready() const { return buffer_ != nullptr; }

  bool put(const void* bytes, size_t count) {
    if (count == 0)
      return true;
    bytes_ += count;
    if (count > kBufferSize - used_) {
      if (!flush())
        return false;
      if (count >= kBufferSize) {
        crc_ = port::crc32c_extend(crc_, bytes, count);
        return write_all(bytes, count);
      }
    }
    std::memcpy(buffer_ + used_, bytes, count);
    used_ += count;
    return true;
  }

  // One record, with its stamp as the snapshot saw it.
  bool put_record(const SnapshotEntry& entry) {
    const SessionRecord& record = *entry.record;
    unsigned char head[fmt::kKeyLengthSize];
    unsigned char tail[fmt::kStampSize + fmt::kDataLengthSize];
    fmt::encode_u32(record.key_length, head);
    fmt::encode_u64(static_cast<uint64_t>(entry.stamp), tail);
    fmt::encode_u32(static_cast<uint32_t>(record.length), tail + fmt::kStampSize);
    ++records_;
    return put(head, sizeof(head)) && put(record.key(), record.key_length) &&
           put(tail, sizeof(tail)) && put(record.data(), static_cast<size_t>(record.length));
  }

  // Hands everything buffered to the system. The CRC is taken here, over large runs of bytes,
  // where the processor computes it fastest.
  bool flush() {
    crc_ = port::crc32c_extend(crc_, buffer_, used_);
    const bool ok = write_all(buffer_, used_);
    used_ = 0;
    return ok;
  }

  DumpSum sum() const { return {records_, bytes_, crc_}; }

 private:
  bool write_all(const void* bytes, size_t count) {
    const auto* p = static_cast<const char*>(bytes);
    while (count > 0) {
      const int64_t put = port::write_some(file_, p, count);
      if (put <= 0)
        return false;
      p += put;
      count -= static_cast<size_t>(put);
      written_ += static_cast<uint64_t>(put);
    }
    if (written_ - written_back_ >= kWritebackStep) {
      port::start_writeback(file_, written_back_, written_ - written_back_);
      written_back_ = written_;
    }
    return true;
  }

  port::FileHandle file_;
  char* buffer_ = nullptr;
  size_t used_ = 0;
  uint64_t records_ = 0;
  uint64_t bytes_ = 0;
  uint32_t crc_ = 0;
  uint64_t written_ = 0;       // bytes handed to the system
  uint64_t written_back_ = 0;  // of those, the ones it was asked to start writing to the disk
};

// The steps of a save, each named in its failure message.
struct Failure {
  const char* step = nullptr;  // "fopen", "write", "sync", "close", "rename"
  const char* file = nullptr;  // the dump or its companion
  char reason[kReasonSize] = "";
  const char* error = "";  // the error's symbolic name, where known ("ENOSPC")
};

bool failed(Failure* failure, const char* step, const char* file) {
  failure->step = step;
  failure->file = file;
  failure->error = port::error_name();
  port::describe_error(failure->reason, sizeof(failure->reason));
  return false;
}

// Writes one shard from a snapshot: references are taken under the shard's shared lock, and
// the writing happens after it is dropped. Counts the keys the format cannot hold (the loader
// would refuse them) in *skipped.
bool write_shard(const DumpSource& source, int32_t shard, ShardSnapshot* snapshot, Writer* out,
                 const char* path, uint32_t* skipped, Failure* failure) {
  if (source.snapshot_shard(source.context, shard, snapshot) != 0) {
    std::snprintf(failure->reason, sizeof(failure->reason), "out of memory");
    failure->step = "write";
    failure->file = path;
    return false;
  }
  bool ok = true;
  for (const SnapshotEntry& entry : *snapshot) {
    if (!fmt::savable_key_length(entry.record->key_length)) {
      ++*skipped;
      continue;
    }
    if (!out->put_record(entry)) {
      ok = failed(failure, "write", path);
      break;
    }
  }
  snapshot->clear();
  return ok;
}

// Writes the store to the open temporary file. *sum receives what was written.
bool write_dump(const DumpSource& source, port::TempFile* temp, const char* path, DumpSum* sum,
                uint32_t* skipped, Failure* failure) {
  Writer out(temp->file);
  if (!out.ready() || !out.put(fmt::kHeader, fmt::kHeaderSize))
    return failed(failure, "write", path);
  ShardSnapshot snapshot;
  for (int32_t i = 0; i < kShardCount; ++i) {
    if (!write_shard(source, i, &snapshot, &out, path, skipped, failure))
      return false;
  }
  if (!out.flush())
    return failed(failure, "write", path);
  *sum = out.sum();
  return true;
}

// Syncs and closes the temporary file; on failure the caller removes it.
bool finish(port::TempFile* temp, const char* file, Failure* failure) {
  if (port::sync_file(temp->file) != 0) {
    failed(failure, "sync", file);
    port::close_file(temp->file);
    temp->file = port::kNoFile;
    return false;
  }
  const int closed = port::close_file(temp->file);
  temp->file = port::kNoFile;
  return closed == 0 || failed(failure, "close", file);
}

bool write_companion(const DumpSum& sum, port::TempFile* temp, const char* sum_path,
                     Failure* failure) {
  char text[kDumpSumMaxText];
  const size_t length = format_dump_sum(sum, text);
  size_t done = 0;
  while (done < length) {
    const int64_t put = port::write_some(temp->file, text + done, length - done);
    if (put <= 0)
      return failed(failure, "write", sum_path);
    done += static_cast<size_t>(put);
  }
  return finish(temp, sum_path, failure);
}

void discard(port::TempFile* temp) {
  if (temp->path == nullptr)
    return;
  if (temp->file != port::kNoFile)
    port::close_file(temp->file);
  temp->file = port::kNoFile;
  port::remove_file(temp->path);
  port::release_temp_path(temp);
}

int report_failure(const Failure& failure, const char* path) {
  port::print_message("Unable to save session data (%s failed for %s)\n", failure.step,
                      failure.file);
  const bool named = failure.error[0] != '\0';
  if (port::folder_gone(path)) {
    // Removed while serving: there is no previous dump to speak of, and nothing is kept on the
    // disk until the folder is back.
    port::print_message(
        "tallowcask: could not save the sessions to %s: its folder is gone (%s of %s failed: "
        "%s%s%s). Recreate the folder, owned by this server's user and writable by it alone; "
        "until then no session change is kept on the disk, and every session written since "
        "the folder went is lost when this process stops or crashes\n",
        path, failure.step, failure.file, failure.reason, named ? ", " : "", failure.error);
    return -1;
  }
  port::print_message(
      "tallowcask: could not save the sessions to %s: %s of %s failed (%s%s%s); the previous "
      "dump is unchanged\n",
      path, failure.step, failure.file, failure.reason, named ? ", " : "", failure.error);
  return -1;
}

void report_skipped(uint32_t skipped, const char* path) {
  if (skipped == 0)
    return;
  port::print_message(
      "tallowcask: %u sessions were not saved in %s (empty key, or key over %u bytes)\n", skipped,
      path, fmt::kMaxKeyLength);
}

// Whether the path may be written at all; reports why not.
bool may_save_to(const char* path) {
  if (saving_refused(path)) {
    port::print_message("Unable to save session data (fopen failed for %s)\n", path);
    port::print_message(
        "tallowcask: not saving to %s: the file there could not be loaded at start-up "
        "and is kept as it was; move it away and the next save goes ahead\n",
        path);
    return false;
  }
  if (port::path_kind(path) == port::PathKind::kOther) {
    port::print_message("Unable to save session data (fopen failed for %s)\n", path);
    port::print_message(
        "tallowcask: not saving to %s: it is not a regular file, and a save replaces "
        "only a regular file; point tallowcask.save_path at a file\n",
        path);
    return false;
  }
  return true;
}

// The dump and its companion are complete and synced: removes the old companion (so that no
// crash can pair the new dump with it), then moves both into place.
int put_in_place(port::TempFile* dump, port::TempFile* companion, const char* path,
                 const char* sum_path) {
  Failure failure;
  if (port::path_kind(sum_path) != port::PathKind::kMissing) {
    bool removed = true;
    if (port::remove_file(sum_path) != 0)
      removed = failed(&failure, "remove", sum_path);
    else if (port::sync_directory_of(path) != 0)
      removed = failed(&failure, "sync", sum_path);
    if (!removed) {
      discard(dump);
      discard(companion);
      return report_failure(failure, path);
    }
  }
  if (port::replace_file(dump->path, path) != 0) {
    failed(&failure, "rename", path);
    discard(dump);
    discard(companion);
    return report_failure(failure, path);
  }
  port::release_temp_path(dump);
  if (port::replace_file(companion->path, sum_path) != 0) {
    char reason[kReasonSize];
    port::describe_error(reason, sizeof(reason));
    discard(companion);
    port::print_message(
        "tallowcask: saved the sessions to %s, but could not put its companion %s in "
        "place (%s); the dump loads without that check\n",
        path, sum_path, reason);
  } else {
    port::release_temp_path(companion);
  }
  // The new dump is in place; only its durability across a power loss is in doubt.
  if (port::sync_directory_of(path) != 0) {
    char reason[kReasonSize];
    port::describe_error(reason, sizeof(reason));
    port::print_message("Unable to save session data (sync failed for %s)\n", path);
    port::print_message(
        "tallowcask: saved the sessions to %s, but the system could not sync its "
        "directory (%s): after a power loss the previous dump may be back\n",
        path, reason);
    return -1;
  }
  return 0;
}

}  // namespace

void remove_stale_dump_temps(const char* path) {
  port::remove_stale_temps(path);
  if (char* sum_path = dump_sum_path(path)) {
    port::remove_stale_temps(sum_path);
    std::free(sum_path);
  }
}

char* resolve_save_path(const char* configured) {
  if (configured == nullptr || configured[0] == '\0')
    return nullptr;
  return port::absolute_path(configured);
}

namespace {

int snapshot_store_shard(void* store, int32_t shard, ShardSnapshot* out) {
  return static_cast<SessionStore*>(store)->snapshot_shard(shard, out);
}

}  // namespace

int save_dump(SessionStore* store, const char* path) {
  return save_dump_from(DumpSource{&snapshot_store_shard, store}, path);
}

int save_dump_from(const DumpSource& source, const char* path) {
  if (path == nullptr || path[0] == '\0') {
    port::print_message("Unable to save session data (fopen failed for )\n");
    port::print_message("tallowcask: no dump file is set: set tallowcask.save_path\n");
    return -1;
  }
  if (!may_save_to(path))
    return -1;
  char* sum_path = dump_sum_path(path);
  if (sum_path == nullptr) {
    port::print_message("Unable to save session data (fopen failed for %s)\n", path);
    port::print_message("tallowcask: could not save the sessions to %s: out of memory\n", path);
    return -1;
  }
  remove_stale_dump_temps(path);

  Failure failure;
  port::TempFile dump;
  port::TempFile companion;
  DumpSum sum;
  uint32_t skipped = 0;
  int rc;
  if (port::create_temp_beside(path, &dump) != 0) {
    failed(&failure, "fopen", path);
    rc = report_failure(failure, path);
  } else if (!write_dump(source, &dump, path, &sum, &skipped, &failure) ||
             !finish(&dump, path, &failure)) {
    discard(&dump);
    rc = report_failure(failure, path);
  } else if (port::create_temp_beside(sum_path, &companion) != 0) {
    failed(&failure, "fopen", sum_path);
    discard(&dump);
    rc = report_failure(failure, path);
  } else if (!write_companion(sum, &companion, sum_path, &failure)) {
    discard(&dump);
    discard(&companion);
    rc = report_failure(failure, path);
  } else {
    rc = put_in_place(&dump, &companion, path, sum_path);
    report_skipped(skipped, path);
  }
  std::free(sum_path);
  return rc;
}

}  // namespace tallowcask
