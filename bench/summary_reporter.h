// SummaryReporter: Google Benchmark's console output, followed by a table of the figures the
// store is judged by: throughput of every map in M ops/s, the store's ratio to each baseline
// measured in the same run, its scaling from 1 thread to the most, and the per-op cost of
// colliding ids against random ones.
//
// Benchmark names it understands: "mix/<map>/w<percent>" (with Google Benchmark's
// "/threads:N" suffix) and "collide/<fetch|put>/<random|colliding>". With repetitions it uses
// the median. Used from the thread that runs the benchmarks only.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace tallowcask::bench {

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit SummaryReporter(std::string build) : build_(std::move(build)) {}

  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

 private:
  struct Figure {
    double ops_per_second = 0;
    bool median = false;
  };
  void record(const Run& run);
  void print_mixes() const;
  void print_collisions() const;
  double ops(const std::string& name) const;

  std::string build_;
  std::map<std::string, Figure> figures_;  // by run name without the aggregate suffix
};

}  // namespace tallowcask::bench
