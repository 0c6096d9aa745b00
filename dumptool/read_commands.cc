// info, verify, list and export: what a dump holds, read through SessionSource.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "dump/dump_sum.h"
#include "dumptool/commands.h"
#include "dumptool/message.h"
#include "dumptool/session_source.h"
#include "port/clock.h"
#include "port/file.h"
#include "store/session_key.h"

namespace tallowcask::dumptool {
namespace {

// Ids of this many bytes or more were refused by the original loader (its key buffer held 80
// bytes): worth knowing before moving a dump to an older module.
constexpr size_t kLongId = 80;

// Standard output is buffered, so a full disk or a closed pipe may show only here; a command must
// not report success before this has returned true.
bool flush_output() {
  return std::fflush(stdout) == 0;
}

// The companion beside the dump, when there is one: whether the file matches it. Prints the
// figures on a mismatch. 1 matches, 0 no companion, -1 mismatch or unreadable companion.
int check_companion(const char* file, const DumpReader& reader) {
  const std::string sum_path = std::string(file) + ".sum";
  DumpSum sum;
  const int found = read_dump_sum(sum_path.c_str(), false, &sum);
  if (found == 0)
    return 0;
  if (found < 0) {
    say("%s: not a dump companion: move it away (the module's next save writes a new one)",
        sum_path.c_str());
    return -1;
  }
  // The reader's figures describe the whole file only after it was read to its end, so callers run
  // finish() first and come here only when it succeeded.
  if (same_dump_sum(sum, {reader.good_records(), reader.bytes_read(), reader.crc()}))
    return 1;
  say("%s does not match its companion %s: the file holds %" PRIu64 " records in %" PRIu64
      " bytes with CRC-32C %08" PRIx32 ", the save wrote %" PRIu64 " records in %" PRIu64
      " bytes with CRC-32C %08" PRIx32
      "; it changed after the save: keep it aside and restore a"
      " copy that verifies",
      file, sum_path.c_str(), reader.good_records(), reader.bytes_read(), reader.crc(), sum.records,
      sum.bytes, sum.crc32c);
  return -1;
}

}  // namespace

std::string utc_text(int64_t seconds) {
  const port::UtcTime t = port::utc_of(seconds);
  char text[64];
  std::snprintf(text, sizeof(text), "%04lld-%02d-%02dT%02d:%02d:%02dZ",
                static_cast<long long>(t.year), t.month, t.day, t.hour, t.minute, t.second);
  return text;
}

// The length stays visible: "abcdefgh" becomes "abcd****". An id of four bytes or fewer is starred
// whole, since its first four would be all of it.
std::string masked_id(const std::string& id) {
  if (id.size() <= 4)
    return std::string(id.size(), '*');
  return id.substr(0, 4) + std::string(id.size() - 4, '*');
}

// The sessions themselves are dropped: walking them makes the reader judge each record, and
// finish() then gives the verdict. The dump is called valid only after that has succeeded and a
// companion, if there is one, agrees.
int run_verify(const char* file, const Options& options) {
  SessionSource source;
  if (const int rc = source.open(file, false, options.dump_only))
    return rc;
  Session session;
  uint64_t served = 0;
  while (source.next(&session))
    ++served;
  if (const int rc = source.finish())
    return rc;
  if (source.with_journal())
    std::printf("%s: journal beside it read whole, %lld records applied: %llu sessions served\n",
                file, static_cast<long long>(source.journal_records()),
                static_cast<unsigned long long>(served));
  const int companion = check_companion(file, source.reader());
  if (companion < 0)
    return kExitDamaged;
  const DumpReader& reader = source.reader();
  // With a journal alone the reader was never started, so its figures are not printed.
  if (!source.has_dump()) {
    std::printf("%s: no dump yet (the journal alone holds the sessions)\n", file);
    return flush_output() ? kExitOk : output_failed();
  }
  std::printf("%s: valid, %" PRIu64 " session%s in %" PRIu64 " bytes%s\n", file,
              reader.good_records(), reader.good_records() == 1 ? "" : "s", reader.bytes_read(),
              companion > 0 ? ", matches its companion" : "");
  // A read that ended cleanly can still stop short of the file's size: 998 bytes read of 1000
  // leaves 2 to mention, which does not change the exit code.
  if (reader.file_size() > reader.bytes_read())
    std::printf("%s: the last %" PRIu64
                " bytes are the start of a key length (a save cut short there); the loader "
                "ignores them\n",
                file, reader.file_size() - reader.bytes_read());
  return flush_output() ? kExitOk : output_failed();
}

// Unlike in verify, a bad record met during the walk does not end the command: rc is kept while
// the figures for the sessions read so far are printed, and returned at the end.
int run_info(const char* file, const Options& options) {
  SessionSource source;
  if (const int rc = source.open(file, false, options.dump_only))
    return rc;
  uint64_t per_shard[kShardCount] = {};
  uint64_t data_bytes = 0;
  uint64_t long_ids = 0;
  // Starting at the far ends lets the first session set both; without sessions they keep these
  // values, which is why the stamps are printed only when there is one.
  int64_t oldest = INT64_MAX;
  int64_t newest = INT64_MIN;
  Session session;
  while (source.next(&session)) {
    ++per_shard[shard_of(session.id.data())];
    data_bytes += static_cast<uint64_t>(session.length);
    long_ids += session.id.size() >= kLongId ? 1 : 0;
    oldest = session.stamp < oldest ? session.stamp : oldest;
    newest = session.stamp > newest ? session.stamp : newest;
  }
  const int rc = source.finish();
  const DumpReader& reader = source.reader();
  // Added up from the shards and not taken from good_records(), which counts the dump alone and
  // not what the journal changed.
  uint64_t sessions = 0;
  for (uint64_t count : per_shard)
    sessions += count;
  std::printf("file: %s\n", file);
  if (source.with_journal())
    std::printf("journal: %lld records applied over the dump's %" PRIu64 "\n",
                static_cast<long long>(source.journal_records()), reader.good_records());
  std::printf("sessions: %" PRIu64 "\n", sessions);
  std::printf("bytes: %" PRIu64 " (session data %" PRIu64 ")\n", reader.file_size(), data_bytes);
  if (sessions > 0) {
    std::printf("oldest stamp: %s (%lld)\n", utc_text(oldest).c_str(),
                static_cast<long long>(oldest));
    std::printf("newest stamp: %s (%lld)\n", utc_text(newest).c_str(),
                static_cast<long long>(newest));
  }
  std::printf("sessions per shard:");
  for (uint64_t count : per_shard)
    std::printf(" %" PRIu64, count);
  std::printf("\nids of %zu bytes or more: %" PRIu64 "\n", kLongId, long_ids);
  // A dump read only in part cannot be compared with its companion, so that is tried only after a
  // clean read.
  if (rc == kExitOk) {
    const int companion = check_companion(file, reader);
    std::printf("companion: %s\n", companion > 0    ? "matches"
                                   : companion == 0 ? "none"
                                                    : "does not match");
    // A failed write outranks a mismatch: the caller gets the output error even when the companion
    // also disagrees.
    if (companion < 0 && !flush_output())
      return output_failed();
    if (companion < 0)
      return kExitDamaged;
  } else {
    std::printf(
        "state: damaged (see the message above); the figures cover the records before it\n");
  }
  if (!flush_output())
    return output_failed();
  return rc;
}

int run_list(const char* file, const Options& options) {
  SessionSource source;
  if (const int rc = source.open(file, false, options.dump_only))
    return rc;
  Session session;
  while (source.next(&session)) {
    const std::string id(session.id);
    // A write error seen here stops the walk at once, so a closed pipe does not cost a read of the
    // rest.
    if (std::printf("%s %s %" PRId32 "\n", options.show_ids ? id.c_str() : masked_id(id).c_str(),
                    utc_text(session.stamp).c_str(), session.length) < 0)
      return output_failed();
  }
  if (!flush_output())
    return output_failed();
  return source.finish();
}

namespace {

// Appends to *out without clearing it, which run_export relies on. Three bytes become four
// characters: "Man" is 0x4D616E, cut into 19, 22, 5 and 46, giving "TWFu".
void append_base64(const std::string_view bytes, std::string* out) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // char may be signed; without the inner cast a byte of 0x80 or more would spread ones over the
    // higher bits.
    const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out->push_back(kAlphabet[v >> 18]);
    out->push_back(kAlphabet[(v >> 12) & 63]);
    out->push_back(kAlphabet[(v >> 6) & 63]);
    out->push_back(kAlphabet[v & 63]);
  }
  // One or two bytes can be left over and are padded to four characters: "M" gives "TQ==", "Ma"
  // gives "TWE=".
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2)
      v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out->push_back(kAlphabet[v >> 18]);
    out->push_back(kAlphabet[(v >> 12) & 63]);
    out->push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out->push_back('=');
  }
}

// Whether the id can go into JSON as it is: printable ASCII without quote or backslash (every
// id PHP makes is).
bool plain_id(std::string_view id) {
  for (const char c : id) {
    // Bytes above 0x7F fail here whether char is signed (they are below 0x20) or not (they are
    // above 0x7E).
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\')
      return false;
  }
  return true;
}

}  // namespace

// One JSON object a line: {"id":"...","stamp":N,"data":"<base64>"}; an id that is not plain
// printable ASCII comes as "id_base64" instead of "id".
int run_export(const char* file, const Options& options) {
  SessionSource source;
  if (const int rc = source.open(file, true, options.dump_only))
    return rc;
  Session session;
  std::string line;
  while (source.next(&session)) {
    line.clear();
    if (plain_id(session.id)) {
      line += "{\"id\":\"";
      line += session.id;
    } else {
      line += "{\"id_base64\":\"";
      append_base64(session.id, &line);
    }
    // This quote closes the value either branch opened. An id "ab" with stamp 5 and data "M" comes
    // out as {"id":"ab","stamp":5,"data":"TQ=="}.
    line += "\",\"stamp\":";
    line += std::to_string(session.stamp);
    line += ",\"data\":\"";
    append_base64(session.data, &line);
    line += "\"}\n";
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size())
      return output_failed();
  }
  // The records before a fault are out by now; finish() is asked last so that a damaged dump still
  // shows in the exit code.
  if (!flush_output())
    return output_failed();
  return source.finish();
}

}  // namespace tallowcask::dumptool
