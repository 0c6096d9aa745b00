// The dump writer. The format it writes is described in dump/dump_format.h.
//
// The dump is written to a private temporary file beside it, every write checked, then flushed,
// synced and moved over the old dump in one step. Until that move the old dump stays exactly as
// it was, whatever goes wrong (full disk, crash, kill); after a failure the temporary file is
// removed.
#include <cstdio>

#include "dump/dump_format.h"
#include "dump/session_dump.h"
#include "port/file.h"
#include "port/message.h"

namespace tallowcask {
namespace {

namespace fmt = dump_format;

bool write_bytes(std::FILE* stream, const void* bytes, size_t count) {
  return count == 0 || std::fwrite(bytes, 1, count, stream) == count;
}

bool write_record(std::FILE* stream, const SnapshotEntry& entry) {
  const SessionRecord& record = *entry.record;
  unsigned char key_length[fmt::kKeyLengthSize];
  fmt::encode_u32(record.key_length, key_length);
  unsigned char stamp_and_length[fmt::kStampSize + fmt::kDataLengthSize];
  fmt::encode_u64(static_cast<uint64_t>(entry.stamp), stamp_and_length);
  fmt::encode_u32(static_cast<uint32_t>(record.length), stamp_and_length + fmt::kStampSize);
  return write_bytes(stream, key_length, sizeof(key_length)) &&
         write_bytes(stream, record.key(), record.key_length) &&
         write_bytes(stream, stamp_and_length, sizeof(stamp_and_length)) &&
         write_bytes(stream, record.data(), static_cast<size_t>(record.length));
}

// Writes the shard's records from a snapshot: references are taken under the shard's shared
// lock, and the writing happens after it is dropped, so requests on the shard go on meanwhile.
// Each record goes out with its stamp as the snapshot saw it. Counts the keys the format cannot
// hold in *skipped. False on a write error, or when no memory was left for the snapshot.
bool write_shard(SessionStore* store, int32_t shard, ShardSnapshot* snapshot, std::FILE* stream,
                 uint32_t* skipped) {
  if (store->snapshot_shard(shard, snapshot) != 0)
    return false;
  bool ok = true;
  for (const SnapshotEntry& entry : *snapshot) {
    if (!fmt::savable_key_length(entry.record->key_length)) {
      ++*skipped;
      continue;
    }
    if (!(ok = write_record(stream, entry)))
      break;
  }
  snapshot->clear();
  return ok;
}

bool write_store(SessionStore* store, std::FILE* stream, uint32_t* skipped) {
  if (!write_bytes(stream, fmt::kHeader, fmt::kHeaderSize))
    return false;
  ShardSnapshot snapshot;
  for (int32_t shard = 0; shard < kShardCount; ++shard) {
    if (!write_shard(store, shard, &snapshot, stream, skipped))
      return false;
  }
  return true;
}

// Reports the failed step for the dump at `path`, removes the temporary file and returns -1.
int fail(const char* step, const char* path, port::TempFile* temp) {
  port::print_message("Unable to save session data (%s failed for %s)\n", step, path);
  if (temp != nullptr) {
    if (temp->stream != nullptr)
      port::close_stream(temp->stream);
    port::remove_file(temp->path);
    port::release_temp_path(temp);
  }
  return -1;
}

// Flush, sync and close, in that order; the name of the step that failed, or null.
const char* finish(port::TempFile* temp) {
  const char* failed = nullptr;
  if (port::flush_stream(temp->stream) != 0)
    failed = "write";
  else if (port::sync_stream(temp->stream) != 0)
    failed = "sync";
  const int closed = port::close_stream(temp->stream);
  temp->stream = nullptr;
  if (failed == nullptr && closed != 0)
    failed = "close";
  return failed;
}

void report_skipped(uint32_t skipped, const char* path) {
  if (skipped == 0)
    return;
  port::print_message("Unable to save %u sessions in %s (empty key, or key over %u bytes)\n",
                      skipped, path, fmt::kMaxKeyLength);
}

}  // namespace

int save_dump(SessionStore* store, const char* path) {
  if (path == nullptr || path[0] == '\0')
    return fail("fopen", path == nullptr ? "" : path, nullptr);
  port::TempFile temp;
  if (port::create_temp_beside(path, &temp) != 0)
    return fail("fopen", path, nullptr);
  uint32_t skipped = 0;
  if (!write_store(store, temp.stream, &skipped))
    return fail("write", path, &temp);
  if (const char* failed = finish(&temp))
    return fail(failed, path, &temp);
  if (port::replace_file(temp.path, path) != 0)
    return fail("rename", path, &temp);
  port::release_temp_path(&temp);
  report_skipped(skipped, path);
  // The new dump is in place; only its durability across a power loss is in doubt.
  if (port::sync_directory_of(path) != 0)
    return fail("sync", path, nullptr);
  return 0;
}

}  // namespace tallowcask
