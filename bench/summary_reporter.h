// SummaryReporter: Google Benchmark's console output, followed by a table of the figures the
// store is judged by: throughput of every map in M ops/s, the store's ratio to each baseline
// measured in the same run, its scaling from 1 thread to the most, the same over PHP's ids and
// for reads alone, and the per-op cost of colliding ids against random ones.
//
// Benchmark names it understands: "mix/<map>/w<percent>[/php5|/php6]" (with Google Benchmark's
// "/real_time/threads:N" suffix) and "collide/<fetch|put>/<random|colliding>". With repetitions
// it takes the median, min and max aggregates (register_statistics adds the last two); a ratio
// is the ratio of medians, shown with its range (worst min against best max, and back).
// Used from the thread that runs the benchmarks only.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace tallowcask::bench {

// Adds the "min" and "max" aggregates to a benchmark with repetitions.
void register_statistics(benchmark::internal::Benchmark* bench);

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit SummaryReporter(std::string build) : build_(std::move(build)) {}

  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

 private:
  struct Figure {
    double median = 0;  // ops/s; a single run's figure when there are no repetitions
    double min = 0;
    double max = 0;
    bool aggregated = false;
  };
  void record(const Run& run);
  void print_mixes() const;
  void print_php_ids() const;
  void print_reads() const;
  void print_collisions() const;
  void write_plot_data() const;
  Figure figure(const std::string& name) const;

  std::string build_;
  std::map<std::string, Figure> figures_;  // by run name without the aggregate suffix
};

}  // namespace tallowcask::bench
