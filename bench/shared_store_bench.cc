// The shared store beside the process-private one: the store benchmarks' mixes (fetch and put
// of 1 KiB values over 100,000 hex ids, 10% and 90% writes, 1 and 15 threads) on SessionStore
// and on a SharedStore in memory, then the same mixes run by 15 forked processes on one
// SharedStore (what php-fpm's workers do), timed by hand: each process runs its stream for a
// fixed time and counts, and the figure is the sum, repeated to give min, median and max.
//
//   build/dev/bench/shared_store_bench [--benchmark_* flags]    (PROCESS_REPS=5 PROCESS_MS=500)
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/store_map.h"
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

template <class Map>
void register_mix(const char* name, uint32_t writes) {
  const std::string full = std::string("mix/") + name + "/w" + std::to_string(writes);
  auto* bench = benchmark::RegisterBenchmark(full.c_str(), run_ops<Map>, writes);
  bench->UseRealTime()->Threads(1)->Threads(15);
}

// `processes` forked children on the shared store, each running its own stream for `ms`
// milliseconds; the operations per second of all of them together.
double process_mix(uint32_t writes, int processes, int ms) {
  SharedMap& map = filled_map<SharedMap>();
  auto* counts = static_cast<std::atomic<uint64_t>*>(
      mmap(nullptr, sizeof(std::atomic<uint64_t>) * (processes + 1), PROT_READ | PROT_WRITE,
           MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  std::atomic<uint64_t>& go = counts[processes];
  go.store(0);
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    counts[p].store(0);
    const pid_t pid = fork();
    if (pid == 0) {
      const std::vector<char> value = make_value(static_cast<uint64_t>(p) + 1);
      OpStream ops(0xB0A710ADull * (static_cast<uint64_t>(p) + 1), ids().size(), writes);
      run_one(map, ops, value);  // joins the store before the clock starts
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
    children.push_back(pid);
  }
  go.store(1);
  uint64_t total = 0;
  for (int p = 0; p < processes; ++p) {
    waitpid(children[static_cast<size_t>(p)], nullptr, 0);
    total += counts[p].load();
  }
  munmap(counts, sizeof(std::atomic<uint64_t>) * (processes + 1));
  return static_cast<double>(total) * 1000.0 / ms;
}

}  // namespace
}  // namespace tallowcask::bench

int main(int argc, char** argv) {
  using namespace tallowcask::bench;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  for (uint32_t writes : {10u, 90u}) {
    register_mix<StoreMap>("store", writes);
    register_mix<SharedMap>("shared", writes);
  }
  benchmark::RunSpecifiedBenchmarks();
  const int reps = std::getenv("PROCESS_REPS") ? std::atoi(std::getenv("PROCESS_REPS")) : 5;
  const int ms = std::getenv("PROCESS_MS") ? std::atoi(std::getenv("PROCESS_MS")) : 500;
  for (uint32_t writes : {10u, 90u}) {
    std::vector<double> runs;
    for (int r = 0; r < reps; ++r)
      runs.push_back(process_mix(writes, 15, ms));
    std::sort(runs.begin(), runs.end());
    std::printf("mix/shared/w%u/processes:15  M ops/s min %.2f median %.2f max %.2f\n", writes,
                runs.front() / 1e6, runs[runs.size() / 2] / 1e6, runs.back() / 1e6);
  }
  benchmark::Shutdown();
  return 0;
}
