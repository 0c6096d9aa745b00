#!/usr/bin/env bash
# Builds the store benchmarks and runs them: throughput (store_bench) for each shard lock the
# store can be built with, then the shared store beside the in-process store and TBB with threads
# and with forked processes (shared_store_bench), then resident memory per session
# (memory_bench); prints each run's summary, a table across lock configurations, and redraws
# bench/throughput.png from the first configuration's run and bench/shared_store.png from the
# shared store's (gnuplot).
#
#   bench/run.sh                     everything (about ten minutes)
#   CONFIGS=default bench/run.sh     the store's own lock only
#   MIN_TIME=1 REPS=5 FILTER='mix/.*/threads:15' bench/run.sh
#   ARGS=--benchmark_min_warmup_time=0.1 bench/run.sh   more flags for store_bench
#   MEMORY=0 bench/run.sh            skip the memory benchmark
#   SHARED=0 bench/run.sh            skip the shared store's benchmark
#   SHARED_ONLY=1 bench/run.sh       the shared store's benchmark alone
#   PROCESS_MS=300                   how long each forked worker of a process case runs
#
# Repetitions of all cases run in random order (Google Benchmark's random interleaving) and the
# summary takes medians (with min and max), so a burst of load from elsewhere spreads over every
# map alike instead of sinking one of them. Ratios are only ever taken within one run.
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
    *) echo "tallowcask: bench/run.sh: unknown configuration '$1': use default or pthread" >&2; return 1 ;;
  esac
}

dir=$root/build/bench
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLOWCASK_BENCH=ON \
  -DTALLOWCASK_TESTS=OFF >/dev/null
[ "${SHARED_ONLY:-0}" = 1 ] && configs='' MEMORY=0
for config in $configs; do
  cmake --build "$dir" --target "$(program_of "$config")" -j "$jobs" >/dev/null
done

first=${configs%% *}
for config in $configs; do
  echo "== $config ($(uptime | sed 's/.*load/load/'))"
  TALLOWCASK_BENCH_DATA=$dir/plot-$config.dat "$dir/bench/$(program_of "$config")" \
    --benchmark_min_time="$min_time" --benchmark_repetitions="$reps" \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_filter="$filter" --benchmark_color=false ${ARGS:-} >"$dir/result-$config.txt" 2>&1
  sed -n '/^Summary for store build/,$p' "$dir/result-$config.txt"
  echo
done

if [ -n "$configs" ]; then
  # Across configurations: the store's M ops/s and its ratio to the TBB map from the same run.
  echo "== store across configurations (M ops/s, x TBB of the same run)"
  printf '%-8s' "config"
  awk '/^ +(10|90)% +[0-9]+ /{printf " %4s/%-2s    ", $1, $2} END{print ""}' "$dir/result-$first.txt"
  for config in $configs; do
    printf '%-8s' "$config"
    awk '/^ +(10|90)% +[0-9]+ /{printf " %5.2f %6s", $3, $7} END{print ""}' \
      "$dir/result-$config.txt"
  done
  if command -v gnuplot >/dev/null && [ -s "$dir/plot-$first.dat" ]; then
    gnuplot -e "data='$dir/plot-$first.dat'; png='$root/bench/throughput.png'" \
      "$root/bench/throughput.gp"
    echo "== wrote bench/throughput.png from the $first run"
  fi
fi

# The shared store: threads and forked processes beside the in-process store and TBB, every
# case's repetitions interleaved in one run (its own filter: SHARED_FILTER).
if [ "${SHARED:-1}" != 0 ]; then
  cmake --build "$dir" --target shared_store_bench -j "$jobs" >/dev/null
  echo
  echo "== shared store ($(uptime | sed 's/.*load/load/'))"
  PROCESS_MS=${PROCESS_MS:-300} TALLOWCASK_BENCH_DATA=$dir/plot-shared.dat \
    "$dir/bench/shared_store_bench" --benchmark_min_time="$min_time" \
    --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_filter="${SHARED_FILTER:-.}" \
    --benchmark_color=false ${ARGS:-} >"$dir/result-shared.txt" 2>&1
  sed -n '/^Shared store summary/,$p' "$dir/result-shared.txt"
  echo "== after: $(uptime | sed 's/.*load/load/')"
  if command -v gnuplot >/dev/null && [ -s "$dir/plot-shared.dat" ]; then
    gnuplot -e "data='$dir/plot-shared.dat'; png='$root/bench/shared_store.png'" \
      "$root/bench/shared_store.gp"
    echo "== wrote bench/shared_store.png"
  fi
fi

if [ "${MEMORY:-1}" != 0 ]; then
  cmake --build "$dir" --target memory_bench -j "$jobs" >/dev/null
  echo
  echo "== memory ($(uptime | sed 's/.*load/load/'))"
  "$dir/bench/memory_bench" --repetitions "${MEMORY_REPS:-3}"
fi
