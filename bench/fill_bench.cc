// How long a process takes to fill its store at its first session use: the dump alone, beside
// the dump and a journal together, for 1,000,000 sessions, in the same run.
//
//   fill_bench [SESSIONS [ROUNDS]]      (default 1000000 sessions, 5 rounds)
//
// Cases, each filling a fresh store from files written once before the rounds:
//   dump        a dump of all SESSIONS (the baseline: what a restart cost before the journal)
//   half+half   a dump of SESSIONS/2 and a journal writing the other SESSIONS/2
//   dump+10%    a dump of all SESSIONS and a journal rewriting a tenth of them
//   journal     no dump, a journal writing all SESSIONS (the worst case: never compacted)
// The rounds interleave the cases; each is reported as min / median / max seconds and its
// median as a ratio to the dump's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dump/session_dump.h"
#include "journal/journal_reader.h"
#include "journal/journal_record.h"
#include "journal/journal_replay.h"
#include "journal/journal_writer.h"
#include "store/session_store.h"

namespace {

using tallowcask::SessionStore;

std::string key_of(int64_t i) {
  char key[40];
  std::snprintf(key, sizeof key, "%016llx%016llx", static_cast<unsigned long long>(i * 2654435761u),
                static_cast<unsigned long long>(i));
  return key;
}

const std::string kValue = "visits|i:12;last|s:100:\"" + std::string(100, 'x') + "\";";

// Writes SESSIONS [from, to) into `dump_path`'s dump, then `journaled` more through a journal.
void make_files(const std::string& dump_path, int64_t dumped, int64_t journal_from,
                int64_t journal_to) {
  {
    SessionStore store;
    for (int64_t i = 0; i < dumped; ++i)
      store.put(key_of(i).c_str(), kValue.data(), static_cast<int32_t>(kValue.size()), 1700000000);
    if (dumped > 0 && tallowcask::save_dump(&store, dump_path.c_str()) != 0)
      std::exit(1);
  }
  if (journal_to > journal_from) {
    // A journal of generation 1 beside the dump, appended to as processes append to it.
    unsigned char header[tallowcask::journal_format::kHeaderSize];
    tallowcask::encode_header(1, header);
    tallowcask::port::LogFile file;
    if (tallowcask::port::create_log(tallowcask::journal_path(dump_path.c_str()).c_str(), header,
                                     sizeof header, &file) != 0)
      std::exit(1);
    tallowcask::port::close_log(&file);
    tallowcask::JournalShared shared{};
    shared.generation = 1;
    SessionStore store;
    tallowcask::JournalOptions options;
    options.compact_min_bytes = INT64_MAX;  // keep it all in the journal
    options.fsync = tallowcask::FsyncPolicy::kNever;
    tallowcask::JournalWriter journal(
        dump_path.c_str(), &shared,
        tallowcask::DumpSource{[](void* s, int32_t shard, tallowcask::ShardSnapshot* out) {
                                 return static_cast<SessionStore*>(s)->snapshot_shard(shard, out);
                               },
                               &store},
        options);
    for (int64_t i = journal_from; i < journal_to; ++i) {
      const std::string key = key_of(i);
      journal.write(key.c_str(), static_cast<uint32_t>(key.size()), kValue.data(),
                    static_cast<int32_t>(kValue.size()), 1700000001);
    }
    journal.stop();
  }
}

double fill_seconds(const std::string& dump_path, bool dump_only, uint64_t expected) {
  SessionStore store;
  const auto start = std::chrono::steady_clock::now();
  if (dump_only) {
    tallowcask::load_dump(&store, dump_path.c_str());
  } else {
    tallowcask::FillStats stats;
    tallowcask::fill_store(&store, dump_path.c_str(), &stats);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (store.size() != expected) {
    std::fprintf(stderr, "tallowcask: fill_bench: %s holds %llu sessions, not %llu\n",
                 dump_path.c_str(), static_cast<unsigned long long>(store.size()),
                 static_cast<unsigned long long>(expected));
    std::exit(1);
  }
  return seconds;  // the store is freed outside the measured time
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t sessions = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tallowcask-fill-bench-" + std::to_string(std::rand()));
  std::filesystem::create_directories(dir);
  struct Case {
    const char* name;
    std::string path;
    bool dump_only;
    std::vector<double> seconds;
  };
  std::vector<Case> cases = {
      {"dump", (dir / "a").string(), true, {}},
      {"half+half", (dir / "b").string(), false, {}},
      {"dump+10%", (dir / "c").string(), false, {}},
      {"journal", (dir / "d").string(), false, {}},
  };
  make_files(cases[0].path, sessions, 0, 0);
  make_files(cases[1].path, sessions / 2, sessions / 2, sessions);
  make_files(cases[2].path, sessions, 0, sessions / 10);
  make_files(cases[3].path, 0, 0, sessions);
  for (int round = 0; round < rounds; ++round) {
    for (Case& c : cases)
      c.seconds.push_back(fill_seconds(c.path, c.dump_only, static_cast<uint64_t>(sessions)));
  }
  std::printf("Filling %lld sessions (%zu-byte values), %d rounds\n\n",
              static_cast<long long>(sessions), kValue.size(), rounds);
  std::printf(
      "| files | dump MB | journal MB | seconds (min / median / max) | median / dump's |\n");
  std::printf("|---|---:|---:|---:|---:|\n");
  double baseline = 0;
  for (Case& c : cases) {
    std::sort(c.seconds.begin(), c.seconds.end());
    const double median = c.seconds[c.seconds.size() / 2];
    if (baseline == 0)
      baseline = median;
    std::error_code ignored;
    const auto dump_bytes = std::filesystem::file_size(c.path, ignored);
    const auto journal_bytes =
        std::filesystem::file_size(tallowcask::journal_path(c.path.c_str()), ignored);
    std::printf("| %s | %.0f | %.0f | %.3f / %.3f / %.3f | %.2f |\n", c.name,
                dump_bytes == static_cast<uintmax_t>(-1) ? 0.0 : dump_bytes / 1e6,
                journal_bytes == static_cast<uintmax_t>(-1) ? 0.0 : journal_bytes / 1e6,
                c.seconds.front(), median, c.seconds.back(), median / baseline);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
