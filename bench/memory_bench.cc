// memory_bench: the resident memory a session costs in the store, beside TBB's concurrent map
// and a std::unordered_map (the baselines of store_bench), at 1,000,000 sessions of a 32-byte
// hex id and 6 bytes of data (the size of a small PHP session such as "a|i:1;").
//
// Each map is filled in a child process of its own, so that memory one map freed cannot be
// counted for another; the child reports how much its resident set (/proc/self/statm) grew
// while the map was filled (the ids are made before the first reading, and the memory freed
// while making them is handed back to the system first). Repetitions alternate
// between the maps; the figures are min, median and max over them, and the ratios are taken
// between medians of this run. Overhead is what a session costs beyond its id and data bytes.
//
//   memory_bench [--sessions N] [--repetitions N]
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/baseline_maps.h"
#include "bench/store_map.h"
#include "bench/workload.h"

namespace tallowcask::bench {
namespace {

constexpr int32_t kDataLength = 6;
constexpr uint32_t kIdLength = 32;

int64_t resident_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (statm == nullptr || std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
    std::fprintf(
        stderr, "tallowcask: memory_bench: cannot read /proc/self/statm (it runs on Linux only)\n");
    std::exit(1);
  }
  std::fclose(statm);
  return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

// Fills a new map of type Map with `sessions` sessions and returns the growth of the resident
// set, measured in a child process.
template <class Map>
int64_t measure(uint32_t sessions) {
  int fds[2];
  if (pipe(fds) != 0)
    return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const IdSet ids = IdSet::random_hex(sessions, 0x3E3045EEu);
    const char data[kDataLength] = {'a', '|', 'i', ':', '1', ';'};
    malloc_trim(0);  // what making the ids freed goes back to the system, not into the map
    const int64_t before = resident_bytes();
    auto* map = new Map;  // never freed: the process ends
    for (uint32_t i = 0; i < sessions; ++i)
      map->put(ids, i, data, kDataLength);
    const int64_t grown = resident_bytes() - before;
    const bool written = write(fds[1], &grown, sizeof(grown)) == sizeof(grown);
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  int64_t grown = -1;
  if (read(fds[0], &grown, sizeof(grown)) != sizeof(grown))
    grown = -1;
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return grown;
}

struct Series {
  const char* name;
  int64_t (*measure)(uint32_t);
  std::vector<double> per_session;  // bytes
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace
}  // namespace tallowcask::bench

int main(int argc, char** argv) {
  using namespace tallowcask::bench;
  uint32_t sessions = 1000000;
  int repetitions = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--sessions") == 0)
      sessions = static_cast<uint32_t>(std::atol(argv[i + 1]));
    else if (std::strcmp(argv[i], "--repetitions") == 0)
      repetitions = std::atoi(argv[i + 1]);
  }
  Series series[] = {{"store", &measure<StoreMap>, {}},
                     {"tbb", &measure<TbbMap>, {}},
                     {"unordered_map", &measure<MutexMap>, {}}};
  for (int r = 0; r < repetitions; ++r) {
    for (Series& s : series) {
      const int64_t grown = s.measure(sessions);
      if (grown < 0) {
        std::fprintf(stderr,
                     "tallowcask: memory_bench: measuring %s failed: its child process died (out "
                     "of memory?) or no pipe could be made\n",
                     s.name);
        return 1;
      }
      s.per_session.push_back(static_cast<double>(grown) / sessions);
    }
  }
  const double payload = kIdLength + kDataLength;
  std::printf(
      "Resident memory per session, %u sessions of a %u-byte id and %d bytes of data,\n"
      "%d repetitions: bytes as median (min-max); overhead = beyond the %.0f id and data "
      "bytes\n",
      sessions, kIdLength, kDataLength, repetitions, payload);
  std::printf("%-14s %24s %10s %14s\n", "map", "bytes/session", "overhead", "x store");
  const double store = median(series[0].per_session);
  for (const Series& s : series) {
    const double m = median(s.per_session);
    const auto [lo, hi] = std::minmax_element(s.per_session.begin(), s.per_session.end());
    std::printf("%-14s %8.1f (%6.1f-%6.1f) %10.1f %13.2fx\n", s.name, m, *lo, *hi, m - payload,
                m / store);
  }
  return 0;
}
