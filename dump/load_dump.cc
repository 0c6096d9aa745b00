// The dump loader: fills the store through DumpReader, the one reader of the format. The first
// bad record stops the load; the records before it stay stored. A file that is not loaded whole
// is kept aside (dump/kept_dump.h) and every step that was not taken says why, with the path.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "dump/dump_format.h"
#include "dump/dump_reader.h"
#include "dump/dump_sum.h"
#include "dump/kept_dump.h"
#include "dump/load_pipeline.h"
#include "dump/session_dump.h"
#include "port/file.h"
#include "port/heap.h"
#include "port/message.h"
#include "port/thread.h"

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

// Sizes each shard's tables as its first record arrives, for the records left shared evenly
// among the shards still to come (records go shard by shard), when `expected` records are to
// come (the companion's count), so that they do not grow over and over; a dump in another
// order, or without a companion, just grows them as it goes.
class TableSizer {
 public:
  TableSizer(SessionStore* store, uint64_t expected) : store_(store), expected_(expected) {}

  void saw(const DumpRecordHead& head, uint64_t records_before) {
    if (expected_ == 0 || head.key_length == 0 || shard_of(head.key) <= sized_)
      return;
    sized_ = shard_of(head.key);
    const uint64_t left = expected_ > records_before ? expected_ - records_before : 0;
    store_->reserve(sized_, left / static_cast<uint64_t>(kShardCount - sized_));
  }

 private:
  SessionStore* store_;
  uint64_t expected_;
  int32_t sized_ = -1;  // the last shard sized
};

// The record `head` starts, with its data read from `in`; null when there is no memory for it
// (noted on the reader) or its data cannot be read (the reader says why).
SessionRecord* read_record(DumpReader* in, const DumpRecordHead& head) {
  SessionRecord* record = allocate_record(head.key, head.key_length, head.length, head.stamp);
  if (record == nullptr) {
    in->mark_no_memory();
    return nullptr;
  }
  if (!in->read_data(record->data())) {
    release_record(record);
    return nullptr;
  }
  return record;
}

// Stores each record unless its key is already stored: the stored session then stays as it is,
// the record is freed and the file is invalid. On the loading thread alone.
void load_records(SessionStore* store, DumpReader* in, uint64_t expected) {
  TableSizer sizer(store, expected);
  DumpRecordHead head;
  while (in->next(&head)) {
    sizer.saw(head, in->good_records());
    SessionRecord* record = read_record(in, head);
    if (record == nullptr)
      return;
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

// The same through the pipeline: this thread parses the pieces read ahead and hands each record
// on where it lies in its piece (or, when it runs on past the piece, made whole here), and the
// inserters store them. The first record refused, by the reader or an inserter, is the bad one.
void load_records(SessionStore* store, DumpReader* in, LoadPipeline* pipeline, uint64_t expected) {
  TableSizer sizer(store, expected);
  DumpRecordHead head;
  while (!pipeline->refused() && in->next(&head)) {
    sizer.saw(head, in->good_records());
    const char* key;
    const char* data;
    SessionRecord* record = nullptr;
    if (!in->data_in_place(&key, &data)) {
      record = read_record(in, head);
      if (record == nullptr)
        break;
      key = record->key();
      data = record->data();
    }
    if (!pipeline->add(key, head.key_length, data, head.length, head.stamp, record,
                       in->good_records() - 1, head.offset)) {
      in->mark_no_memory();
      break;
    }
  }
  const RefusedRecord refused = pipeline->finish();
  in->adopt_crc(pipeline->crc());
  if (refused.fault != DumpFault::kNone)
    in->mark_bad_record(refused.fault, refused.index, refused.offset, refused.length);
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

// Two fewer than the machine's threads (the loading thread and the reader), at most eight:
// in the benchmark, with cores to spare, eight stored faster than four and twelve no faster
// than eight. With fewer than four threads the loading thread stores alone: its helpers would
// only take turns.
int default_inserters() {
  const int threads = port::hardware_threads();
  if (threads < 4)
    return 0;
  return threads - 2 > 8 ? 8 : threads - 2;
}

}  // namespace

int load_dump(SessionStore* store, const char* path) {
  return load_dump_with(store, path, default_inserters());
}

int load_dump_with(SessionStore* store, const char* path, int inserters) {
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
  // A companion that claims more records than the file can hold (each takes at least
  // kMinRecordSize bytes) sizes the tables for no more than that.
  const uint64_t claimed = expected_records(path);
  DumpReader in;
  LoadPipeline* pipeline = nullptr;
  if (inserters > 0) {
    pipeline = new (std::nothrow) LoadPipeline(store, file, inserters);
    if (pipeline != nullptr && !pipeline->start()) {
      delete pipeline;  // nothing was read: this thread loads alone
      pipeline = nullptr;
    }
  }
  if (in.start(file, pipeline)) {
    const uint64_t most = in.file_size() / kMinRecordSize;
    const uint64_t expected = claimed < most ? claimed : most;
    if (pipeline != nullptr)
      load_records(store, &in, pipeline, expected);
    else
      load_records(store, &in, expected);
  }
  delete pipeline;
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
