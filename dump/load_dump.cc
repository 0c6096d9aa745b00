// The dump loader: fills the store through DumpReader, the one reader of the format. The first
// bad record stops the load; the records before it stay stored. A file that is not loaded whole
// is kept aside (dump/kept_dump.h) and every step that was not taken says why, with the path.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "dump/dump_format.h"
#include "dump/dump_reader.h"
#include "dump/dump_sum.h"
#include "dump/kept_dump.h"
#include "dump/session_dump.h"
#include "port/file.h"
#include "port/heap.h"
#include "port/message.h"

namespace tallowcask {
namespace {

constexpr size_t kReasonSize = 256;

// "no session is", "1 session is", "N sessions are": how many sessions a load kept.
const char* sessions_served(uint64_t count, char* buffer, size_t size) {
  if (count == 0)
    std::snprintf(buffer, size, "no session is");
  else
    std::snprintf(buffer, size, "%" PRIu64 " session%s", count, count == 1 ? " is" : "s are");
  return buffer;
}

// Stores each record unless its key is already stored: the stored session then stays as it is,
// the record is freed and the file is invalid. With `expected` records to come (the companion's
// count), each shard's tables are sized as its first record arrives, for the records left shared
// evenly among the shards still to come (records go shard by shard), so that they do not grow
// over and over; a dump in another order, or without a companion, just grows them as it goes.
void load_records(SessionStore* store, DumpReader* in, uint64_t expected) {
  DumpRecordHead head;
  int32_t sized = -1;  // the last shard sized
  while (in->next(&head)) {
    if (expected > 0 && head.key_length > 0 && shard_of(head.key) > sized) {
      sized = shard_of(head.key);
      const uint64_t left = expected > in->good_records() ? expected - in->good_records() : 0;
      store->reserve(sized, left / static_cast<uint64_t>(kShardCount - sized));
    }
    SessionRecord* record = allocate_record(head.key, head.key_length, head.length, head.stamp);
    if (record == nullptr) {
      in->mark_no_memory();
      return;
    }
    if (!in->read_data(record->data())) {
      release_record(record);
      return;
    }
    const AddResult added = store->add_if_absent(record);
    if (added != AddResult::kAdded) {
      release_record(record);
      if (added == AddResult::kNoRoom)
        in->mark_no_memory();
      else
        in->mark_duplicate();
      return;
    }
  }
}

constexpr uint64_t kMinRecordSize =
    dump_format::kKeyLengthSize + 1 + dump_format::kStampSize + dump_format::kDataLengthSize;

// The record count the dump's companion gives, or 0 when there is none to read.
uint64_t expected_records(const char* path) {
  char* sum_path = dump_sum_path(path);
  if (sum_path == nullptr)
    return 0;
  DumpSum sum;
  const int found = read_dump_sum(sum_path, true, &sum);
  std::free(sum_path);
  return found > 0 ? sum.records : 0;
}

// Says where the file now is, or why it stays in the way of every save.
void report_kept(const char* path, const char* why) {
  char error[kReasonSize];
  char* kept = keep_aside(path, why, error, sizeof(error));
  if (kept != nullptr) {
    port::print_message("tallowcask: kept the file as %s; the next save writes a new %s\n", kept,
                        path);
    std::free(kept);
  } else {
    port::print_message(
        "tallowcask: could not move %s aside (%s), so no save will replace it: move it "
        "away before this server stops, or its sessions are not saved\n",
        path, error);
  }
}

void report_refusal(const char* path, port::OpenRefusal refusal, int64_t owner) {
  char reason[kReasonSize];
  switch (refusal) {
    case port::OpenRefusal::kLink:
      port::print_message(
          "tallowcask: refusing the session dump %s: it is a symbolic link, which is never "
          "followed; nothing loaded. Point tallowcask.save_path at the file itself\n",
          path);
      report_kept(path, "refused");
      return;
    case port::OpenRefusal::kForeignOwner:
      port::print_message(
          "tallowcask: refusing the session dump %s: it belongs to user %lld, not to this "
          "server's user (%lld) or root; nothing loaded\n",
          path, static_cast<long long>(owner), static_cast<long long>(port::process_user()));
      report_kept(path, "refused");
      return;
    case port::OpenRefusal::kOthersWrite:
      port::print_message(
          "tallowcask: refusing the session dump %s: its group or other users may write "
          "it; nothing loaded (a dump this server writes is readable by its owner only)\n",
          path);
      report_kept(path, "refused");
      return;
    case port::OpenRefusal::kNotRegular:
      port::print_message(
          "tallowcask: refusing the session dump %s: it is not a regular file; nothing "
          "loaded, and no save will replace it. Point tallowcask.save_path at a file\n",
          path);
      refuse_saving(path);
      return;
    case port::OpenRefusal::kSystemError:
      port::describe_error(reason, sizeof(reason));
      port::print_message("tallowcask: cannot read the session dump %s (%s); nothing loaded\n",
                          path, reason);
      report_kept(path, "unreadable");
      return;
    case port::OpenRefusal::kNone:
    case port::OpenRefusal::kMissing:
      return;
  }
}

// A file that parsed whole is checked against its companion: a cut at a record boundary or a
// changed byte shows there. Returns false on a mismatch (reported).
bool matches_companion(const char* path, const DumpReader& in) {
  char* sum_path = dump_sum_path(path);
  if (sum_path == nullptr)
    return true;
  DumpSum sum;
  const int found = read_dump_sum(sum_path, true, &sum);
  bool matches = true;
  char served[64];
  if (found < 0) {
    port::print_message(
        "tallowcask: %s is not a dump companion this server can read; ignored it (the "
        "next save writes a new one)\n",
        sum_path);
  } else if (found > 0 && !same_dump_sum(sum, {in.good_records(), in.bytes_read(), in.crc()})) {
    matches = false;
    port::print_message(
        "tallowcask: the session dump %s does not match its companion %s: the file holds "
        "%" PRIu64 " records in %" PRIu64 " bytes with CRC-32C %08" PRIx32
        ", the save wrote %" PRIu64 " records in %" PRIu64 " bytes with CRC-32C %08" PRIx32
        "; %s served\n",
        path, sum_path, in.good_records(), in.bytes_read(), in.crc(), sum.records, sum.bytes,
        sum.crc32c, sessions_served(in.good_records(), served, sizeof(served)));
  }
  std::free(sum_path);
  return matches;
}

}  // namespace

int load_dump(SessionStore* store, const char* path) {
  if (path == nullptr || path[0] == '\0')
    return 0;
  // What a save killed part-way left behind is of no use to anyone.
  remove_stale_dump_temps(path);
  port::OpenRefusal refusal;
  int64_t owner;
  const port::FileHandle file = port::open_trusted(path, &refusal, &owner);
  if (file == port::kNoFile) {
    report_refusal(path, refusal, owner);
    return 0;
  }
  DumpReader in;
  if (in.start(file)) {
    // A companion that claims more records than the file can hold (each takes at least
    // kMinRecordSize bytes) sizes the tables for no more than that.
    const uint64_t most = in.file_size() / kMinRecordSize;
    const uint64_t expected = expected_records(path);
    load_records(store, &in, expected < most ? expected : most);
  }
  port::close_file(file);
  if (in.fault() == DumpFault::kNone) {
    if (matches_companion(path, in))
      return 0;
    report_kept(path, "damaged");
    return -1;
  }
  char reason[kReasonSize];
  in.describe(reason, sizeof(reason));
  char served[64];
  sessions_served(in.good_records(), served, sizeof(served));
  if (in.fault() == DumpFault::kNoMemory) {
    port::print_message("tallowcask: stopped loading the session dump %s at byte %" PRIu64
                        ": %s; %s served from before it\n",
                        path, in.fault_offset(), reason, served);
  } else {
    port::print_message("Invalid session file\n");
    port::print_message("tallowcask: the session dump %s is damaged at byte %" PRIu64
                        ": %s; %s served from before it\n",
                        path, in.fault_offset(), reason, served);
  }
  report_kept(path, in.fault() == DumpFault::kNoMemory ? "unloaded" : "damaged");
  return -1;
}

}  // namespace tallowcask
