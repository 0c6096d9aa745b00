/*
 * Collects the throughput of each benchmark as it is reported and prints comparison tables at the
 * end. ReportRuns hands the runs to the console and then to record, which keeps a median, minimum
 * and maximum per run name in figures_. Finalize writes the plot data and the tables from that
 * map. Both look figures up by rebuilding the run names, so a change to how benchmarks are
 * registered must be matched here, or rows silently disappear.
 */
#include "bench/summary_reporter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace tallowcask::bench {
namespace {

// The order is shared: the plot file's header and the indices 0 to 3 in print_mixes rely on it.
const char* const kMaps[] = {"store", "mutex", "tbb", "floor"};

// Must match the registered name plus the suffixes the library adds for real time and threads:
// store, 10, 4 and php5 give "mix/store/w10/php5/real_time/threads:4".
std::string mix_name(const std::string& map, int writes, int threads, const std::string& ids = "") {
  return "mix/" + map + "/w" + std::to_string(writes) + (ids.empty() ? "" : "/" + ids) +
         "/real_time/threads:" + std::to_string(threads);
}

// A missing figure has a median of 0, so dividing by it gives 0 here instead of infinity.
double ratio(double a, double b) {
  return b > 0 ? a / b : 0;
}

// Needs at least one value, as does take_max: the end iterator of an empty vector must not be
// dereferenced.
double take_min(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}
double take_max(const std::vector<double>& v) {
  return *std::max_element(v.begin(), v.end());
}

}  // namespace

// The names "min" and "max" are the ones record looks for; the median is among the library's
// built-in statistics.
void register_statistics(benchmark::internal::Benchmark* bench) {
  bench->ComputeStatistics("min", take_min)->ComputeStatistics("max", take_max);
}

void SummaryReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs)
    record(run);
}

void SummaryReporter::record(const Run& run) {
  if (run.error_occurred)
    return;
  auto it = run.counters.find("items_per_second");
  if (it == run.counters.end())
    return;
  // The run name leaves out the aggregate's suffix, so repetitions and their aggregates meet in
  // one entry.
  Figure& figure = figures_[run.run_name.str()];
  const double value = it->second.value;
  if (run.run_type != Run::RT_Aggregate) {
    // Until an aggregate arrives, the latest single run stands for all three values, which covers
    // a benchmark run only once. Afterwards single runs no longer overwrite the figure. Runs of 5,
    // 7 and 6 leave 6, 6, 6 until the aggregates make it median 6, min 5, max 7.
    if (!figure.aggregated)
      figure = {value, value, value, false};
    return;
  }
  // Other aggregates, such as the mean, set this flag but change no value.
  figure.aggregated = true;
  if (run.aggregate_name == "median")
    figure.median = value;
  else if (run.aggregate_name == "min")
    figure.min = value;
  else if (run.aggregate_name == "max")
    figure.max = value;
}

// An unknown name gives an empty Figure, whose median of 0 callers take to mean "not measured".
SummaryReporter::Figure SummaryReporter::figure(const std::string& name) const {
  auto it = figures_.find(name);
  return it == figures_.end() ? Figure{} : it->second;
}

// With TALLOWCASK_BENCH_DATA naming a file, the hex-id mixes also go there as columns for
// gnuplot: writes, threads, then the median M ops/s of store, mutex, tbb and floor.
void SummaryReporter::write_plot_data() const {
  const char* path = std::getenv("TALLOWCASK_BENCH_DATA");
  if (path == nullptr || path[0] == '\0')
    return;
  std::FILE* out = std::fopen(path, "w");
  // A file that cannot be opened costs only the plot data; Finalize still prints the summary.
  if (out == nullptr) {
    std::fprintf(stderr, "tallowcask: store_bench: cannot write %s (TALLOWCASK_BENCH_DATA): %s\n",
                 path, std::strerror(errno));
    return;
  }
  std::fprintf(out, "# writes threads store mutex tbb floor (M ops/s, medians)\n");
  for (int writes : {10, 90}) {
    for (int n = 1; n <= 1024; ++n) {
      // The store decides which rows exist; another map without a figure at this thread count is
      // written as 0.0000.
      if (figure(mix_name("store", writes, n)).median == 0)
        continue;
      std::fprintf(out, "%d %d", writes, n);
      for (const char* map : kMaps)
        std::fprintf(out, " %.4f", figure(mix_name(map, writes, n)).median / 1e6);
      std::fprintf(out, "\n");
    }
    std::fprintf(out, "\n\n");  // one gnuplot data set per mix
  }
  std::fclose(out);
}

// The library calls this after the last ReportRuns, so figures_ is complete by now.
void SummaryReporter::Finalize() {
  ConsoleReporter::Finalize();
  write_plot_data();
  std::printf(
      "\nSummary for store build [%s]; M ops/s as median (min-max) of the repetitions;\n"
      "ratios of medians from this run, with their range [min/max, max/min]\n",
      build_.c_str());
  print_mixes();
  print_reads();
  print_php_ids();
  print_collisions();
  std::fflush(stdout);
}

namespace {

// The range pairs opposite extremes. If a is 6 (5-8) and b is 3 (2-4), this prints 2.00x with 5/4
// = 1.25 and 8/2 = 4.00.
void print_ratio(double a_median, double a_min, double a_max, double b_median, double b_min,
                 double b_max) {
  std::printf(" %6.2fx [%4.2f,%5.2f]", ratio(a_median, b_median), ratio(a_min, b_max),
              ratio(a_max, b_min));
}

}  // namespace

void SummaryReporter::print_mixes() const {
  std::set<int> threads;
  for (const auto& [name, f] : figures_) {
    int n = 0;
    // Only names that start with "mix/" count, and the number after the last colon is the thread
    // count. The set sorts them and drops repeats.
    if (name.rfind("mix/", 0) == 0 &&
        std::sscanf(name.c_str() + name.rfind(':') + 1, "%d", &n) == 1)
      threads.insert(n);
  }
  if (threads.empty())
    return;
  std::printf("%-6s %7s %8s %8s %8s %8s %24s %24s %24s\n", "writes", "threads", kMaps[0], kMaps[1],
              kMaps[2], kMaps[3], "store/tbb", "store/mutex", "store/floor");
  for (int writes : {10, 90}) {
    for (int n : threads) {
      Figure m[4];
      double any = 0;
      for (int k = 0; k < 4; ++k)
        any += (m[k] = figure(mix_name(kMaps[k], writes, n))).median;
      // Thread counts come from all mixes, including reads and PHP's ids, so this combination may
      // have no figures at all.
      if (any == 0)
        continue;
      std::printf("%5d%% %7d %8.2f %8.2f %8.2f %8.2f", writes, n, m[0].median / 1e6,
                  m[1].median / 1e6, m[2].median / 1e6, m[3].median / 1e6);
      // Follows the heading's order, tbb, mutex, floor, rather than that of kMaps.
      for (int k : {2, 1, 3})
        print_ratio(m[0].median, m[0].min, m[0].max, m[k].median, m[k].min, m[k].max);
      std::printf("\n");
    }
    const int most = *threads.rbegin();
    // Scaling needs the store's single-thread figure and a higher thread count to compare it with.
    if (figure(mix_name("store", writes, 1)).median == 0 || most == 1)
      continue;
    auto scaling = [&](const char* map) {
      return ratio(figure(mix_name(map, writes, most)).median,
                   figure(mix_name(map, writes, 1)).median);
    };
    std::printf("%5d%% scaling 1->%d threads: store %.2fx, mutex %.2fx, tbb %.2fx\n", writes, most,
                scaling("store"), scaling("mutex"), scaling("tbb"));
  }
}

// Reads alone: the store against TBB and against the copy-out floor.
void SummaryReporter::print_reads() const {
  bool header = false;
  for (int n = 1; n <= 1024; ++n) {
    const Figure store = figure(mix_name("store", 0, n));
    if (store.median == 0)
      continue;
    const Figure tbb = figure(mix_name("tbb", 0, n));
    const Figure floor = figure(mix_name("floor", 0, n));
    // Printed with the first row, so a run without read-only mixes leaves no bare heading.
    if (!header) {
      std::printf("reads  %7s %8s %8s %8s %24s %24s\n", "threads", "store", "tbb", "floor",
                  "store/tbb", "store/floor");
      header = true;
    }
    std::printf("%6s %7d %8.2f %8.2f %8.2f", "0%", n, store.median / 1e6, tbb.median / 1e6,
                floor.median / 1e6);
    print_ratio(store.median, store.min, store.max, tbb.median, tbb.min, tbb.max);
    print_ratio(store.median, store.min, store.max, floor.median, floor.min, floor.max);
    std::printf("\n");
  }
}

// PHP's ids (most of them in shard 15) and the extension's 6-bit ids (a fifth) against TBB, and
// against the store's own figure on hex ids.
void SummaryReporter::print_php_ids() const {
  bool header = false;
  for (const char* ids : {"php5", "php6", "ext6"}) {
    for (int writes : {10, 90}) {
      for (int n = 1; n <= 1024; ++n) {
        const Figure store = figure(mix_name("store", writes, n, ids));
        if (store.median == 0)
          continue;
        const Figure tbb = figure(mix_name("tbb", writes, n, ids));
        // Same writes and threads on hex ids, so the last ratio shows the effect of the ids alone;
        // it is 0 if that mix was not run.
        const Figure hex = figure(mix_name("store", writes, n));
        if (!header) {
          std::printf("ids   writes %7s %8s %8s %24s %24s\n", "threads", "store", "tbb",
                      "store/tbb", "store/store-hex");
          header = true;
        }
        std::printf("%-5s %5d%% %7d %8.2f %8.2f", ids, writes, n, store.median / 1e6,
                    tbb.median / 1e6);
        print_ratio(store.median, store.min, store.max, tbb.median, tbb.min, tbb.max);
        print_ratio(store.median, store.min, store.max, hex.median, hex.min, hex.max);
        std::printf("\n");
      }
    }
  }
}

// Cost per op is the inverse of throughput, so colliding/random cost = random/colliding ops.
void SummaryReporter::print_collisions() const {
  for (const char* op : {"fetch", "put"}) {
    const std::string base = std::string("collide/") + op + "/";
    const double random = figure(base + "random/real_time/threads:1").median;
    const double colliding = figure(base + "colliding/real_time/threads:1").median;
    // Both figures are needed, and the check also keeps the division below from dividing by zero.
    if (random == 0 || colliding == 0)
      continue;
    // With 8 M ops/s on random ids and 2 M on colliding ones, the cost is 4.00x.
    std::printf(
        "%-5s 1 thread: random ids %.2f M ops/s, colliding ids %.2f M ops/s, "
        "colliding/random cost %.2fx\n",
        op, random / 1e6, colliding / 1e6, random / colliding);
  }
}

}  // namespace tallowcask::bench
