#!/usr/bin/env bash
# Builds the store benchmark for each shard lock the store can be built with and runs them one
# after another, then prints each run's summary and a table across configurations.
#
#   bench/run.sh                     all configurations
#   CONFIGS="default pthread" bench/run.sh
#   MIN_TIME=1 REPS=5 FILTER='mix/.*/threads:15' bench/run.sh
#   ARGS=--benchmark_min_warmup_time=0.1 bench/run.sh   more flags for store_bench
#
# Repetitions of all cases run in random order (Google Benchmark's random interleaving) and the
# summary takes medians, so a burst of load from elsewhere spreads over every map alike instead
# of sinking one of them. Ratios are only ever taken within one run.
#
# Configurations (programs in build/bench/bench/):
#   default  reader-distributed shard locks (the store's own): store_bench
#   pthread  pthread_rwlock_t shard locks: store_bench_pthread_rwlock
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
configs=${CONFIGS:-default pthread}
min_time=${MIN_TIME:-0.3}
reps=${REPS:-5}
filter=${FILTER:-.}
jobs=${JOBS:-8}

program_of() {
  case $1 in
    default) echo store_bench ;;
    pthread) echo store_bench_pthread_rwlock ;;
    *) echo "run.sh: unknown configuration '$1'" >&2; return 1 ;;
  esac
}

dir=$root/build/bench
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLOWCASK_BENCH=ON \
  -DTALLOWCASK_TESTS=OFF >/dev/null
for config in $configs; do
  cmake --build "$dir" --target "$(program_of "$config")" -j "$jobs" >/dev/null
done

for config in $configs; do
  echo "== $config ($(uptime | sed 's/.*load/load/'))"
  "$dir/bench/$(program_of "$config")" --benchmark_min_time="$min_time" \
    --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_filter="$filter" \
    --benchmark_color=false ${ARGS:-} >"$dir/result-$config.txt" 2>&1
  sed -n '/^Summary for store build/,$p' "$dir/result-$config.txt"
  echo
done

# Across configurations: the store's M ops/s and its ratio to the TBB map from the same run.
echo "== store across configurations (M ops/s, x TBB of the same run)"
printf '%-8s' "config"
first=$dir/result-${configs%% *}.txt
awk '/^ +(10|90)% +[0-9]+ /{printf " %4s/%-2s    ", $1, $2} END{print ""}' "$first"
for config in $configs; do
  printf '%-8s' "$config"
  awk '/^ +(10|90)% +[0-9]+ /{printf " %5.2f %5s", $3, $7} END{print ""}' \
    "$dir/result-$config.txt"
done
