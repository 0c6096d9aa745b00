// libFuzzer target: journal files made from the input, through the module's fill and the
// commands of tallowcask-dump that read a journal. Filling twice must give the same sessions,
// and what a fill took must save and load back to the same sessions.
//
// Records carry a crc, which random bytes would almost never match, so the input is read as
// instructions rather than as the file itself:
//
//   input := mode generation(8) chunk*        (mode & 3) == 0: the rest is the journal's bytes
//   chunk := control length(2) body
//
// Each chunk becomes one record whose size and crc are computed for its body, unless `control`
// asks otherwise: bit 0 a wrong crc, bit 1 a size off by (control >> 4) - 8, bit 2 the records
// from here on go into PATH.journal.next (one generation later), bit 3 the rest of the input is
// appended raw (a torn tail). With mode bit 2 a dump of three sessions lies beside the journal.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dump/session_dump.h"
#include "fuzz/fuzz_files.h"
#include "journal/journal_format.h"
#include "journal/journal_record.h"
#include "journal/journal_replay.h"
#include "store/session_store.h"

using namespace tallowcask;
using namespace tallowcask::fuzz;

namespace {

namespace fmt = journal_format;

uint32_t read_u16(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8;
}

uint64_t read_u64(const uint8_t* in) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i)
    value = value << 8 | in[i];
  return value;
}

void append_u32(std::string* out, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out->push_back(static_cast<char>(value >> (8 * i)));
}

std::string header(uint64_t generation) {
  unsigned char bytes[fmt::kHeaderSize];
  encode_header(generation, bytes);
  return std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes));
}

struct JournalFiles {
  std::string journal;
  std::string next;  // empty: no PATH.journal.next
};

JournalFiles files_from(const uint8_t* data, size_t size) {
  JournalFiles files;
  const uint64_t generation = read_u64(data + 1);
  files.journal = header(generation);
  std::string* out = &files.journal;
  size_t at = 9;
  while (at + 3 <= size) {
    const uint8_t control = data[at];
    const uint32_t length =
        std::min<uint32_t>(read_u16(data + at + 1), static_cast<uint32_t>(size - at - 3));
    const uint8_t* body = data + at + 3;
    at += 3 + length;
    if ((control & 4) != 0 && out == &files.journal) {
      files.next = header(generation + 1);
      out = &files.next;
    }
    const uint32_t size_field =
        (control & 2) != 0 ? length + static_cast<uint32_t>(control >> 4) - 8 : length;
    unsigned char size_bytes[4];
    for (int i = 0; i < 4; ++i)
      size_bytes[i] = static_cast<unsigned char>(size_field >> (8 * i));
    uint32_t crc = record_crc(size_bytes, body, length);
    if ((control & 1) != 0)
      crc ^= 1;
    append_u32(out, crc);
    append_u32(out, size_field);
    out->append(reinterpret_cast<const char*>(body), length);
    if ((control & 8) != 0) {
      out->append(reinterpret_cast<const char*>(data + at), size - at);
      break;
    }
  }
  return files;
}

// A dump of three sessions in different shards, for the journal to be replayed over.
void write_small_dump(const fs::path& dump) {
  SessionStore store;
  const char* const keys[] = {"0first", "afifth", "Zlast"};
  for (int i = 0; i < 3; ++i) {
    if (store.put(keys[i], "a|i:1;", 6, 1700000000 + i) != 0)
      std::abort();
  }
  if (save_dump(&store, dump.c_str()) != 0)
    std::abort();
}

// The sessions a fill of `dump` and its journals gives, as sessions_of lists them.
std::vector<std::string> filled(const fs::path& dump, const fs::path& saved) {
  SessionStore store;
  FillStats stats;
  fill_store(&store, dump.c_str(), &stats);
  if (save_dump(&store, saved.c_str()) != 0)
    std::abort();
  return sessions_of(saved);
}

// Writes the files the input stands for into an empty scratch folder (a fill may move a
// damaged file aside, so each reader starts from the same files).
void write_inputs(const uint8_t* data, size_t size, const fs::path& dump) {
  clear_scratch();
  const std::string journal = journal_path(dump.c_str());
  if ((data[0] & 4) != 0)
    write_small_dump(dump);
  if ((data[0] & 3) == 0) {
    write_file(journal, data + 1, size - 1);
    return;
  }
  const JournalFiles files = files_from(data, size);
  write_file(journal, reinterpret_cast<const uint8_t*>(files.journal.data()), files.journal.size());
  if (!files.next.empty())
    write_file(next_journal_path(dump.c_str()), reinterpret_cast<const uint8_t*>(files.next.data()),
               files.next.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9)
    return 0;
  const fs::path& dir = scratch();
  const fs::path saved = dir.parent_path() / (dir.filename().string() + "-saved");
  fs::create_directories(saved);
  const QuietStderr quiet;
  const fs::path dump = dir / "dump";

  write_inputs(data, size, dump);
  run_read_commands(dump);

  // Two fills of the same files take the same sessions, and those save and load back whole.
  write_inputs(data, size, dump);
  const std::vector<std::string> first = filled(dump, saved / "first");
  write_inputs(data, size, dump);
  if (filled(dump, saved / "second") != first)
    std::abort();
  SessionStore reloaded;
  if (load_dump(&reloaded, (saved / "first").c_str()) != 0 ||
      save_dump(&reloaded, (saved / "again").c_str()) != 0 || sessions_of(saved / "again") != first)
    std::abort();
  return 0;
}
