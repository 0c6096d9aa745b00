// The store benchmarks: mixes of fetch and put of 1 KiB values over 100,000 random ids on the
// store and on the baselines at several thread counts, and the per-op cost of colliding ids.
//
// Every map is filled with all ids before it is measured, so every put replaces a value. A
// map is built the first time a case needs it and kept to the end, so that repetitions may be
// interleaved (--benchmark_enable_random_interleaving) without rebuilding maps.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/baseline_maps.h"
#include "bench/store_map.h"
#include "bench/summary_reporter.h"
#include "bench/workload.h"

#ifndef TALLOWCASK_BENCH_BUILD
#define TALLOWCASK_BENCH_BUILD "unknown"
#endif

namespace tallowcask::bench {
namespace {

enum class Ids { kRandom, kColliding };

const IdSet& id_set(Ids kind) {
  static const IdSet random = IdSet::random_hex(kIdCount, 0x5E55104Eu);
  static const IdSet colliding = IdSet::colliding(kIdCount);
  return kind == Ids::kRandom ? random : colliding;
}

// Every map built so far, by type and id set. Maps are built in a benchmark's Setup, before
// its threads start, and only looked up while they run.
std::map<std::pair<const void*, Ids>, std::shared_ptr<void>> maps;

template <class Map>
const void* type_tag() {
  static const char tag = 0;
  return &tag;
}

template <class Map>
Map& map_for(Ids kind) {
  return *static_cast<Map*>(maps.at({type_tag<Map>(), kind}).get());
}

template <class Map, Ids kIds>
void prepare(const benchmark::State&) {
  std::shared_ptr<void>& slot = maps[{type_tag<Map>(), kIds}];
  if (slot != nullptr)
    return;
  auto map = std::make_shared<Map>();
  const IdSet& ids = id_set(kIds);
  const std::vector<char> value = make_value(0);
  for (uint32_t i = 0; i < ids.size(); ++i)
    map->put(ids, i, value.data(), kValueLength);
  slot = map;
}

template <class Map>
void run_ops(benchmark::State& state, Ids kind, uint32_t write_percent) {
  Map& map = map_for<Map>(kind);
  const IdSet& ids = id_set(kind);
  const auto thread = static_cast<uint64_t>(state.thread_index());
  const std::vector<char> value = make_value(thread + 1);
  OpStream ops(0xB0A710ADull * (thread + 1), ids.size(), write_percent);
  for (auto _ : state) {
    const OpStream::Op op = ops.next();
    const bool ok =
        op.write ? map.put(ids, op.id, value.data(), kValueLength) : map.fetch(ids, op.id);
    if (!ok) {
      state.SkipWithError("a stored id was not found or could not be stored");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

std::vector<int> thread_counts() {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> counts;
  for (int n : {1, 2, 4, 8, cores}) {
    if (n <= cores && std::find(counts.begin(), counts.end(), n) == counts.end())
      counts.push_back(n);
  }
  return counts;
}

template <class Map>
void register_mixes(const char* name) {
  for (uint32_t writes : {10u, 90u}) {
    const std::string full = std::string("mix/") + name + "/w" + std::to_string(writes);
    auto* bench = benchmark::RegisterBenchmark(full.c_str(), run_ops<Map>, Ids::kRandom, writes);
    bench->Setup(prepare<Map, Ids::kRandom>)->UseRealTime();
    for (int n : thread_counts())
      bench->Threads(n);
  }
}

void register_collisions() {
  for (uint32_t writes : {0u, 100u}) {
    const std::string op = writes == 0 ? "fetch" : "put";
    benchmark::RegisterBenchmark(("collide/" + op + "/random").c_str(), run_ops<StoreMap>,
                                 Ids::kRandom, writes)
        ->Setup(prepare<StoreMap, Ids::kRandom>)
        ->UseRealTime()
        ->Threads(1);
    benchmark::RegisterBenchmark(("collide/" + op + "/colliding").c_str(), run_ops<StoreMap>,
                                 Ids::kColliding, writes)
        ->Setup(prepare<StoreMap, Ids::kColliding>)
        ->UseRealTime()
        ->Threads(1);
  }
}

}  // namespace
}  // namespace tallowcask::bench

int main(int argc, char** argv) {
  using namespace tallowcask::bench;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::AddCustomContext("store build", TALLOWCASK_BENCH_BUILD);
  register_mixes<StoreMap>("store");
  register_collisions();
  register_mixes<MutexMap>("mutex");
  register_mixes<TbbMap>("tbb");
  register_mixes<FloorMap>("floor");
  SummaryReporter reporter(TALLOWCASK_BENCH_BUILD);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  maps.clear();
  benchmark::Shutdown();
  return 0;
}
