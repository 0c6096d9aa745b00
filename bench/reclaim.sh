#!/usr/bin/env bash
# What sessions that end cost and whether they hold, at the goals' sizes:
#
#   bash bench/reclaim.sh [REPETITIONS]
#
# 1. bench/reclaim_bench: store-level session cycles with lifetimes enforced beside expiry left
#    to gc, quiet and while 100,000 sessions expire (ratios within one run, min/median/max).
# 2. php/tests/reclaim_server_test.sh --full: PHP's built-in server under the machine's php.ini,
#    100,000 sessions with a lifetime of 2 s then 2,000 requests over 4 s, and 300,000 writes of
#    1 KiB under max_memory=64M; it also times a PHP session cycle (session_start to
#    session_write_close in one request), against which the store-level extra cost is put.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
reps=${1:-5}
dir=$root/build/bench-reclaim
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTALLOWCASK_BENCH=ON -DTALLOWCASK_TESTS=OFF \
  >/dev/null
cmake --build "$dir" --target reclaim_bench -j "${JOBS:-4}" >/dev/null
so=$(bash "$root/tools/build-php-ext.sh" php-config "$dir/ext" | tail -n 1)

echo "== store level"
"$dir/bench/reclaim_bench" "$reps" | tee "$dir/store.txt"
echo "== PHP's built-in server, the machine's php.ini"
bash "$root/php/tests/reclaim_server_test.sh" --full "$so" | tee "$dir/server.txt"

cycle_ns=$(sed -n 's/.*PHP session cycle \([0-9.]*\) ns.*/\1/p' "$dir/server.txt" | head -n 1)
http_ns=$(sed -n 's/^HTTP session cycle \([0-9]*\) ns$/\1/p' "$dir/server.txt" | head -n 1)
median() { awk -v what="$1" 'index($0, what) == 1 { for (i = 1; i <= NF; i++) if ($i == "median") print $(i + 1) }' "$dir/store.txt"; }
quiet=$(median "quiet: extra ns per cycle")
burst=$(median "burst: extra ns per request of the 2,000")
amortised=$(median "burst: extra ns amortised over all 102,000")
echo "== the store-level extra cost (medians) against a PHP session cycle in one request" \
  "($cycle_ns ns) and over HTTP ($http_ns ns)"
awk -v c="$cycle_ns" -v h="$http_ns" -v q="$quiet" -v b="$burst" -v a="$amortised" 'BEGIN {
  printf "quiet store, extra per request:                   %7.2f %%  %7.2f %%\n", q / c * 100, q / h * 100
  printf "100,000 expiring, extra per request of the 2,000: %7.2f %%  %7.2f %%\n", b / c * 100, b / h * 100
  printf "the same amortised over all 102,000 requests:     %7.2f %%  %7.2f %%\n", a / c * 100, a / h * 100
}'
