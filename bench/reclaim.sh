#!/usr/bin/env bash
# What sessions that end cost and whether they hold, at the goals' sizes:
#
#   bash bench/reclaim.sh [REPETITIONS]
#
# 1. bench/reclaim_bench: store-level session cycles with lifetimes enforced (reclaimed by the
#    thread, or by steps of the reads) beside expiry left to gc, quiet and while 100,000 sessions
#    expire (ratios within one run, min/median/max); bench/reclaim.png shows each request of the
#    first repetition's burst (gnuplot).
# 2. tests/hosts/builtin-server/reclaim_server_test.sh --full: PHP's built-in server under the machine's php.ini,
#    100,000 sessions with a lifetime of 2 s then 2,000 requests over 4 s, and 300,000 writes of
#    1 KiB under max_memory=64M; it also times a PHP session cycle (session_start to
#    session_write_close in one request) and one over HTTP, against which the store-level extra
#    costs are put.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
reps=${1:-5}
dir=$root/build/bench-reclaim
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTALLOWCASK_BENCH=ON -DTALLOWCASK_TESTS=OFF \
  >/dev/null
cmake --build "$dir" --target reclaim_bench -j "${JOBS:-4}" >/dev/null
so=$(bash "$root/tools/build-php-ext.sh" php-config "$dir/ext" | tail -n 1)

echo "== store level"
"$dir/bench/reclaim_bench" "$reps" "$dir/burst.dat" | tee "$dir/store.txt"
if command -v gnuplot >/dev/null && [ -s "$dir/burst.dat" ]; then
  gnuplot -e "data='$dir/burst.dat'; png='$root/bench/reclaim.png'" "$root/bench/reclaim.gp" &&
    echo "== wrote bench/reclaim.png"
fi
echo "== PHP's built-in server, the machine's php.ini"
bash "$root/tests/hosts/builtin-server/reclaim_server_test.sh" --full "$so" | tee "$dir/server.txt"

cycle_ns=$(sed -n 's/.*PHP session cycle \([0-9.]*\) ns.*/\1/p' "$dir/server.txt" | head -n 1)
http_ns=$(sed -n 's/^HTTP session cycle \([0-9]*\) ns$/\1/p' "$dir/server.txt" | head -n 1)
median() { awk -v what="$1" 'index($0, what) == 1 { for (i = 1; i <= NF; i++) if ($i == "median") print $(i + 1) }' "$dir/store.txt"; }
quiet=$(median "quiet: thread: extra ns per cycle")
path=$(median "burst: thread: request path, extra ns per request")
cpu=$(median "burst: thread: its CPU ns per request")
steps=$(median "burst: steps: extra ns per request")
echo "== the store-level medians against a PHP session cycle in one request ($cycle_ns ns)" \
  "and over HTTP ($http_ns ns)"
awk -v c="$cycle_ns" -v h="$http_ns" -v q="$quiet" -v p="$path" -v t="$cpu" -v s="$steps" 'BEGIN {
  printf "quiet store, extra time of a request:                   %8.2f %%  %7.2f %%\n", q / c * 100, q / h * 100
  printf "100,000 expiring, extra time of a request (thread):     %8.2f %%  %7.2f %%\n", p / c * 100, p / h * 100
  printf "100,000 expiring, CPU of the thread per request:        %8.2f %%  %7.2f %%\n", t / c * 100, t / h * 100
  printf "100,000 expiring, extra time of a request (read steps): %8.2f %%  %7.2f %%\n", s / c * 100, s / h * 100
}'
