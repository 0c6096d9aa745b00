#!/usr/bin/env bash
# Requests per second of the embed host in a thread-safe release PHP at 1, 2, 4, 8 threads and
# the core count, with the tallowcask handler beside PHP's files handler in the same run. Each
# thread serves 4 clients of its own, so neither handler waits on another thread's session. A
# request that starts no session shows what PHP's own request cycle costs.
#
#   php-zts/bench.sh        (environment: BENCH_REQUESTS per thread, default 20000;
#                                  BENCH_ROUNDS, default 3, of which the median is shown)
set -euo pipefail

source "$(dirname "$0")/bench_lib.sh" bench
requests=${BENCH_REQUESTS:-20000}
rounds=${BENCH_ROUNDS:-3}

rate_of() {  # rate_of HANDLER THREADS [SCRIPT]: requests per second of one run
  run_host "$1" "${3:-visit.php}" "$2" "$requests" --ids 4 --own-ids && rate
}

median() { local m; read -r _ m _ <<<"$(spread)"; echo "$m"; }  # of the numbers on standard input

echo "| threads | tallowcask req/s | files req/s | tallowcask / files | no session req/s |"
echo "|---:|---:|---:|---:|---:|"
for threads in $(printf '%s\n' 1 2 4 8 "$cores" | sort -nu); do
  : >"$work/tallowcask" && : >"$work/files" && : >"$work/none"
  for _ in $(seq "$rounds"); do
    rate_of tallowcask "$threads" >>"$work/tallowcask"
    rate_of files "$threads" >>"$work/files"
    rate_of tallowcask "$threads" empty.php >>"$work/none"
  done
  t=$(median <"$work/tallowcask") f=$(median <"$work/files") n=$(median <"$work/none")
  printf '| %d | %d | %d | %.2f | %d |\n' "$threads" "$t" "$f" "$(awk -v a="$t" -v b="$f" 'BEGIN { print a / b }')" "$n"
done
echo "($cores cores, $requests requests per thread, median of $rounds runs, release build)"
