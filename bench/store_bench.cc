// The store benchmarks: mixes of fetch and put of 1 KiB values over 100,000 ids on the store and
// on the baselines at several thread counts (random hex ids; ids as PHP makes them with 5 and 6
// bits per character, which crowd shard 15; reads alone), and the per-op cost of colliding ids.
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

enum class Ids { kRandom, kColliding, kPhp5, kPhp6, kExtension6 };

const IdSet& id_set(Ids kind) {
  static const IdSet random = IdSet::random_hex(kIdCount, 0x5E55104Eu);
  static const IdSet colliding = IdSet::colliding(kIdCount);
  static const IdSet php5 = IdSet::php_alphabet(kIdCount, 0x9405E55Eu, 5);
  static const IdSet php6 = IdSet::php_alphabet(kIdCount, 0x9406E55Eu, 6);
  static const IdSet ext6 = IdSet::extension_ids(kIdCount, 0xE406E55Eu, 6);
  switch (kind) {
    case Ids::kRandom:
      return random;
    case Ids::kColliding:
      return colliding;
    case Ids::kPhp5:
      return php5;
    case Ids::kPhp6:
      return php6;
    case Ids::kExtension6:
      break;
  }
  return ext6;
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

// "mix/<map>/w<writes>" over hex ids, "mix/<map>/w<writes>/php5" (or php6) over PHP's ids,
// "mix/<map>/w<writes>/ext6" over the extension's own ids at 6 bits per character.
template <class Map, Ids kIds>
void register_mix(const char* name, uint32_t writes) {
  std::string full = std::string("mix/") + name + "/w" + std::to_string(writes);
  if (kIds == Ids::kPhp5)
    full += "/php5";
  else if (kIds == Ids::kPhp6)
    full += "/php6";
  else if (kIds == Ids::kExtension6)
    full += "/ext6";
  auto* bench = benchmark::RegisterBenchmark(full.c_str(), run_ops<Map>, kIds, writes);
  bench->Setup(prepare<Map, kIds>)->UseRealTime();
  register_statistics(bench);
  for (int n : thread_counts())
    bench->Threads(n);
}

// Every map over hex ids at 10% and 90% writes; the store and TBB also over PHP's and the
// extension's ids, and with reads alone (against the copy-out floor).
template <class Map>
void register_mixes(const char* name, bool php_ids_and_reads) {
  for (uint32_t writes : {10u, 90u})
    register_mix<Map, Ids::kRandom>(name, writes);
  if (!php_ids_and_reads)
    return;
  register_mix<Map, Ids::kRandom>(name, 0);
  for (uint32_t writes : {10u, 90u}) {
    register_mix<Map, Ids::kPhp5>(name, writes);
    register_mix<Map, Ids::kPhp6>(name, writes);
    register_mix<Map, Ids::kExtension6>(name, writes);
  }
}

void register_collisions() {
  for (uint32_t writes : {0u, 100u}) {
    const std::string op = writes == 0 ? "fetch" : "put";
    auto* random = benchmark::RegisterBenchmark(("collide/" + op + "/random").c_str(),
                                                run_ops<StoreMap>, Ids::kRandom, writes);
    random->Setup(prepare<StoreMap, Ids::kRandom>)->UseRealTime()->Threads(1);
    register_statistics(random);
    auto* colliding = benchmark::RegisterBenchmark(("collide/" + op + "/colliding").c_str(),
                                                   run_ops<StoreMap>, Ids::kColliding, writes);
    colliding->Setup(prepare<StoreMap, Ids::kColliding>)->UseRealTime()->Threads(1);
    register_statistics(colliding);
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
  register_mixes<StoreMap>("store", true);
  register_collisions();
  register_mixes<MutexMap>("mutex", false);
  register_mixes<TbbMap>("tbb", true);
  register_mixes<FloorMap>("floor", false);
  register_mix<FloorMap, Ids::kRandom>("floor", 0);
  SummaryReporter reporter(TALLOWCASK_BENCH_BUILD);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  maps.clear();
  benchmark::Shutdown();
  return 0;
}
