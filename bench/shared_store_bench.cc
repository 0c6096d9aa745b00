// The shared store beside the process-private store and TBB, in one run: the store benchmarks'
// mixes (fetch and put of 1 KiB values over 100,000 hex ids, 10% and 90% writes) at 1, 2, 4, 8
// and the machine's core count of threads on SessionStore, tbb::concurrent_hash_map and a
// SharedStore in memory, and at as many forked processes on one SharedStore (what php-fpm's
// workers do). A process case forks its workers, lets each run its own stream for
// PROCESS_MS milliseconds and counts; its figure is the sum. Every case is a Google Benchmark
// case of its own, so with --benchmark_enable_random_interleaving the repetitions of threads and
// processes alike run in random order and the ratios come from one run.
//
// After the console output comes a summary: M ops/s as median (min-max) of the repetitions, and
// the shared store's ratios to the in-process store and to TBB (ratio of medians, with the range
// [min/max, max/min]). With TALLOWCASK_BENCH_DATA naming a file, the medians, minima and maxima go
// there for gnuplot (bench/shared_store.gp).
//
//   build/bench/bench/shared_store_bench [--benchmark_* flags]    (PROCESS_MS=300)
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/baseline_maps.h"
#include "bench/store_map.h"
#include "bench/summary_reporter.h"
#include "bench/workload.h"
#include "shared_store/shared_store.h"

namespace tallowcask::bench {
namespace {

class SharedMap {
 public:
  SharedMap() {
    SharedStoreOptions options;
    options.max_bytes = int64_t{1} << 30;
    std::string error;
    store_.reset(SharedStore::anonymous(options, &error));
    if (store_ == nullptr) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
  }
  bool fetch(const IdSet& ids, uint32_t i) {
    char* copy = nullptr;
    int32_t length = 0;
    const std::string_view id = ids.view(i);
    if (store_->fetch(id.data(), static_cast<uint32_t>(id.size()), malloc_allocator(), &copy,
                      &length) != 0)
      return false;
    malloc_allocator().release(nullptr, copy);
    return true;
  }
  bool put(const IdSet& ids, uint32_t i, const char* bytes, int32_t length) {
    const std::string_view id = ids.view(i);
    return store_->put(id.data(), static_cast<uint32_t>(id.size()), bytes, length, 0) == 0;
  }

 private:
  std::unique_ptr<SharedStore> store_;
};

const IdSet& ids() {
  static const IdSet set = IdSet::random_hex(kIdCount, 0x5E55104Eu);
  return set;
}

template <class Map>
Map& filled_map() {
  static Map* map = [] {
    auto* m = new Map;
    const std::vector<char> value = make_value(0);
    for (uint32_t i = 0; i < ids().size(); ++i)
      m->put(ids(), i, value.data(), kValueLength);
    return m;
  }();
  return *map;
}

template <class Map>
bool run_one(Map& map, OpStream& ops, const std::vector<char>& value) {
  const OpStream::Op op = ops.next();
  return op.write ? map.put(ids(), op.id, value.data(), kValueLength) : map.fetch(ids(), op.id);
}

template <class Map>
void run_ops(benchmark::State& state, uint32_t write_percent) {
  Map& map = filled_map<Map>();
  const auto thread = static_cast<uint64_t>(state.thread_index());
  const std::vector<char> value = make_value(thread + 1);
  OpStream ops(0xB0A710ADull * (thread + 1), ids().size(), write_percent);
  for (auto _ : state) {
    if (!run_one(map, ops, value)) {
      state.SkipWithError("a stored id was not found or could not be stored");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

std::vector<int> counts() {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> out;
  for (int n : {1, 2, 4, 8, cores}) {
    if (n <= cores && std::find(out.begin(), out.end(), n) == out.end())
      out.push_back(n);
  }
  return out;
}

template <class Map>
void register_mix(const char* name, uint32_t writes) {
  const std::string full = std::string("mix/") + name + "/w" + std::to_string(writes);
  auto* bench = benchmark::RegisterBenchmark(full.c_str(), run_ops<Map>, writes);
  bench->Setup([](const benchmark::State&) { filled_map<Map>(); })->UseRealTime();
  register_statistics(bench);
  for (int n : counts())
    bench->Threads(n);
}

// `processes` forked children on the shared store, each running its own stream for `ms`
// milliseconds once all are ready; the operations per second of all of them together. A child
// first reads every session once, as a worker that has served for a while has: it maps the
// pages of the tables and records it is about to use (a fork hands a child none of a shared
// mapping's page table), so that the clock counts operations, not first touches.
double process_mix(uint32_t writes, int processes, int ms) {
  SharedMap& map = filled_map<SharedMap>();
  const size_t bytes = sizeof(std::atomic<uint64_t>) * static_cast<size_t>(processes + 2);
  auto* counts = static_cast<std::atomic<uint64_t>*>(
      mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (counts == MAP_FAILED) {
    std::perror("tallowcask: shared_store_bench: mmap");
    std::abort();
  }
  std::atomic<uint64_t>& ready = counts[processes];
  std::atomic<uint64_t>& go = counts[processes + 1];
  ready.store(0);
  go.store(0);
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    counts[p].store(0);
    const pid_t pid = fork();
    if (pid == 0) {
      const std::vector<char> value = make_value(static_cast<uint64_t>(p) + 1);
      OpStream ops(0xB0A710ADull * (static_cast<uint64_t>(p) + 1), ids().size(), writes);
      for (uint32_t i = 0; i < ids().size(); ++i)
        map.fetch(ids(), i);
      ready.fetch_add(1);
      while (go.load() == 0) {
      }
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      uint64_t n = 0;
      while (std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < 64; ++i)
          n += run_one(map, ops, value);
      }
      counts[p].store(n);
      _exit(0);
    }
    if (pid < 0) {
      std::perror("tallowcask: shared_store_bench: fork");
      std::abort();
    }
    children.push_back(pid);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ready.load() < static_cast<uint64_t>(processes) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  go.store(1);
  uint64_t total = 0;
  for (int p = 0; p < processes; ++p) {
    waitpid(children[static_cast<size_t>(p)], nullptr, 0);
    total += counts[p].load();
  }
  munmap(counts, bytes);
  return static_cast<double>(total) * 1000.0 / ms;
}

// "mix/processes/w<writes>/n<N>": one iteration forks the workers and reports their operations
// per second as the case's items_per_second.
void run_processes(benchmark::State& state, uint32_t writes, int processes, int ms) {
  double rate = 0;
  for (auto _ : state)
    rate = process_mix(writes, processes, ms);
  state.counters["items_per_second"] = rate;
}

void register_processes(uint32_t writes, int ms) {
  for (int n : counts()) {
    const std::string name = "mix/processes/w" + std::to_string(writes) + "/n" + std::to_string(n);
    auto* bench = benchmark::RegisterBenchmark(name.c_str(), run_processes, writes, n, ms);
    bench->Setup([](const benchmark::State&) { filled_map<SharedMap>(); })->Iterations(1);
    register_statistics(bench);
  }
}

// The figures the shared store is judged by, after Google Benchmark's own lines.
class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (run.error_occurred || it == run.counters.end())
        continue;
      // "mix/<map>/w<writes>" with threads, or "mix/processes/w<writes>/n<N>"
      std::string key = run.run_name.function_name;
      if (key.find("/processes/") == std::string::npos)
        key += "/n" + std::to_string(run.threads);
      Figure& f = figures_[key];
      const double v = it->second.value;
      if (run.run_type != Run::RT_Aggregate) {
        if (!f.aggregated)
          f = {v, v, v, false};
      } else {
        f.aggregated = true;
        if (run.aggregate_name == "median")
          f.median = v;
        else if (run.aggregate_name == "min")
          f.min = v;
        else if (run.aggregate_name == "max")
          f.max = v;
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf(
        "\nShared store summary: M ops/s as median (min-max) of the repetitions; ratios of\n"
        "medians from this run, with their range [min/max, max/min]\n");
    std::printf("%-6s %3s  %-19s %-19s %-19s %-19s  %-20s %-20s %-20s\n", "writes", "n",
                "store (threads)", "tbb (threads)", "shared (threads)", "shared (processes)",
                "shared/store", "shared/tbb", "processes/store");
    for (int writes : {10, 90}) {
      for (int n : counts()) {
        const Figure store = get("store", writes, n), tbb = get("tbb", writes, n),
                     shared = get("shared", writes, n), processes = get("processes", writes, n);
        std::printf("%5d%% %3d  %s %s %s %s  %s %s %s\n", writes, n, ops(store).c_str(),
                    ops(tbb).c_str(), ops(shared).c_str(), ops(processes).c_str(),
                    ratio(shared, store).c_str(), ratio(shared, tbb).c_str(),
                    ratio(processes, store).c_str());
      }
    }
    write_plot_data();
    std::fflush(stdout);
  }

 private:
  struct Figure {
    double median = 0, min = 0, max = 0;
    bool aggregated = false;
  };
  Figure get(const char* map, int writes, int n) const {
    const std::string key =
        std::string("mix/") + map + "/w" + std::to_string(writes) + "/n" + std::to_string(n);
    auto it = figures_.find(key);
    return it == figures_.end() ? Figure{} : it->second;
  }
  static std::string ops(const Figure& f) {
    if (f.median <= 0)
      return std::string(19, ' ');
    char text[64];
    std::snprintf(text, sizeof text, "%5.2f (%5.2f-%5.2f)", f.median / 1e6, f.min / 1e6,
                  f.max / 1e6);
    return text;
  }
  static std::string ratio(const Figure& a, const Figure& b) {
    if (a.median <= 0 || b.median <= 0 || a.max <= 0 || b.min <= 0)
      return std::string(20, ' ');
    char text[64];
    std::snprintf(text, sizeof text, "%5.2fx [%4.2f,%5.2f]", a.median / b.median, a.min / b.max,
                  a.max / b.min);
    return text;
  }
  // Columns: writes, n, then median, min and max M ops/s of store, tbb, shared threads and
  // shared processes; one gnuplot data set per mix.
  void write_plot_data() const {
    const char* path = std::getenv("TALLOWCASK_BENCH_DATA");
    if (path == nullptr || path[0] == '\0')
      return;
    std::FILE* out = std::fopen(path, "w");
    if (out == nullptr) {
      std::fprintf(stderr,
                   "tallowcask: shared_store_bench: cannot write %s (TALLOWCASK_BENCH_DATA): %s\n",
                   path, std::strerror(errno));
      return;
    }
    std::fprintf(out, "# writes n, then median min max M ops/s of: store tbb shared processes\n");
    for (int writes : {10, 90}) {
      for (int n : counts()) {
        std::fprintf(out, "%d %d", writes, n);
        for (const char* map : {"store", "tbb", "shared", "processes"}) {
          const Figure f = get(map, writes, n);
          std::fprintf(out, " %.4f %.4f %.4f", f.median / 1e6, f.min / 1e6, f.max / 1e6);
        }
        std::fprintf(out, "\n");
      }
      std::fprintf(out, "\n\n");
    }
    std::fclose(out);
  }

  std::map<std::string, Figure> figures_;
};

}  // namespace
}  // namespace tallowcask::bench

int main(int argc, char** argv) {
  using namespace tallowcask::bench;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  const int ms = std::getenv("PROCESS_MS") ? std::atoi(std::getenv("PROCESS_MS")) : 300;
  for (uint32_t writes : {10u, 90u}) {
    register_mix<StoreMap>("store", writes);
    register_mix<TbbMap>("tbb", writes);
    register_mix<SharedMap>("shared", writes);
    register_processes(writes, ms > 0 ? ms : 300);
  }
  Summary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  benchmark::Shutdown();
  return 0;
}
