#include "bench/summary_reporter.h"

#include <cstdio>
#include <set>
#include <string>

namespace tallowcask::bench {
namespace {

const char* const kMaps[] = {"store", "mutex", "tbb", "floor"};

std::string mix_name(const std::string& map, int writes, int threads) {
  return "mix/" + map + "/w" + std::to_string(writes) +
         "/real_time/threads:" + std::to_string(threads);
}

double ratio(double a, double b) {
  return b > 0 ? a / b : 0;
}

}  // namespace

void SummaryReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs)
    record(run);
}

void SummaryReporter::record(const Run& run) {
  if (run.error_occurred)
    return;
  const bool median = run.run_type == Run::RT_Aggregate;
  if (median && run.aggregate_name != "median")
    return;
  auto it = run.counters.find("items_per_second");
  if (it == run.counters.end())
    return;
  Figure& figure = figures_[run.run_name.str()];
  if (median || !figure.median)
    figure = {it->second.value, median};
}

double SummaryReporter::ops(const std::string& name) const {
  auto it = figures_.find(name);
  return it == figures_.end() ? 0 : it->second.ops_per_second;
}

void SummaryReporter::Finalize() {
  ConsoleReporter::Finalize();
  std::printf("\nSummary for store build [%s]; M ops/s, ratios from this run\n", build_.c_str());
  print_mixes();
  print_collisions();
  std::fflush(stdout);
}

void SummaryReporter::print_mixes() const {
  std::set<int> threads;
  for (const auto& [name, figure] : figures_) {
    int n = 0;
    if (name.rfind("mix/", 0) == 0 &&
        std::sscanf(name.c_str() + name.rfind(':') + 1, "%d", &n) == 1)
      threads.insert(n);
  }
  if (threads.empty())
    return;
  std::printf("%-7s %7s %8s %8s %8s %8s %10s %12s %12s\n", "writes", "threads", kMaps[0], kMaps[1],
              kMaps[2], kMaps[3], "store/tbb", "store/mutex", "store/floor");
  for (int writes : {10, 90}) {
    for (int n : threads) {
      double m[4];
      double any = 0;
      for (int k = 0; k < 4; ++k)
        any += m[k] = ops(mix_name(kMaps[k], writes, n)) / 1e6;
      if (any == 0)
        continue;
      std::printf("%6d%% %7d %8.2f %8.2f %8.2f %8.2f %9.2fx %11.2fx %11.2fx\n", writes, n, m[0],
                  m[1], m[2], m[3], ratio(m[0], m[2]), ratio(m[0], m[1]), ratio(m[0], m[3]));
    }
    const int most = *threads.rbegin();
    if (ops(mix_name("store", writes, 1)) == 0 || most == 1)
      continue;
    std::printf("%6d%% scaling 1->%d threads: store %.2fx, mutex %.2fx, tbb %.2fx\n", writes, most,
                ratio(ops(mix_name("store", writes, most)), ops(mix_name("store", writes, 1))),
                ratio(ops(mix_name("mutex", writes, most)), ops(mix_name("mutex", writes, 1))),
                ratio(ops(mix_name("tbb", writes, most)), ops(mix_name("tbb", writes, 1))));
  }
}

// Cost per op is the inverse of throughput, so colliding/random cost = random/colliding ops.
void SummaryReporter::print_collisions() const {
  for (const char* op : {"fetch", "put"}) {
    const std::string base = std::string("collide/") + op + "/";
    const double random = ops(base + "random/real_time/threads:1");
    const double colliding = ops(base + "colliding/real_time/threads:1");
    if (random == 0 || colliding == 0)
      continue;
    std::printf(
        "%-5s 1 thread: random ids %.2f M ops/s, colliding ids %.2f M ops/s, "
        "colliding/random cost %.2fx\n",
        op, random / 1e6, colliding / 1e6, random / colliding);
  }
}

}  // namespace tallowcask::bench
