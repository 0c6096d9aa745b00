#include "dumptool/session_source.h"

#include <cinttypes>
#include <cstdio>

namespace tallowcask::dumptool {
namespace {

constexpr size_t kChunkSize = size_t{1} << 20;

}  // namespace

SessionSource::~SessionSource() {
  if (file_ != port::kNoFile)
    port::close_file(file_);
}

int SessionSource::open(const char* path, bool with_data) {
  path_ = path;
  with_data_ = with_data;
  port::OpenRefusal refusal;
  file_ = port::open_regular(path, &refusal);
  if (file_ == port::kNoFile) {
    char reason[256];
    if (refusal == port::OpenRefusal::kMissing)
      std::fprintf(stderr, "tallowcask-dump: %s: no such file\n", path);
    else if (refusal == port::OpenRefusal::kNotRegular)
      std::fprintf(stderr, "tallowcask-dump: %s: not a regular file\n", path);
    else
      std::fprintf(stderr, "tallowcask-dump: %s: cannot open it (%s)\n", path,
                   port::describe_error(reason, sizeof(reason)));
    return kExitUnreadable;
  }
  keys_.reserve(1024);
  if (!reader_.start(file_))
    return finish();
  return kExitOk;
}

std::string_view SessionSource::remember(std::string_view key) {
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
  report_progress(path_, reader_.good_records());
  return true;
}

int SessionSource::finish() {
  if (reader_.fault() == DumpFault::kNone)
    return kExitOk;
  char reason[256];
  reader_.describe(reason, sizeof(reason));
  std::fprintf(stderr,
               "tallowcask-dump: %s: bad record at byte %" PRIu64 ": %s; %" PRIu64
               " good record%s before it\n",
               path_, reader_.fault_offset(), reason, reader_.good_records(),
               reader_.good_records() == 1 ? "" : "s");
  return reader_.fault() == DumpFault::kReadError ? kExitUnreadable : kExitDamaged;
}

void report_progress(const char* what, uint64_t count) {
  if (count == 0 || count % 100000 != 0)
    return;
  std::fprintf(stderr, "tallowcask-dump: %s: %" PRIu64 " sessions\n", what, count);
}

}  // namespace tallowcask::dumptool
