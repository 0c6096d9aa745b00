#!/usr/bin/env bash
# Requests per second of the embed host in a thread-safe release PHP at 1, 2, 4, 8 threads and
# the core count, with the tallowcask handler beside PHP's files handler in the same run. Each
# thread serves 4 clients of its own, so neither handler waits on another thread's session. A
# request that starts no session shows what PHP's own request cycle costs.
#
#   php-zts/bench.sh        (environment: BENCH_REQUESTS per thread, default 20000;
#                                  BENCH_ROUNDS, default 3, of which the median is shown)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
out=$root/build/php-zts-release
requests=${BENCH_REQUESTS:-20000}
rounds=${BENCH_ROUNDS:-3}
cores=$(nproc)

mkdir -p "$out"
bash "$here/build.sh" release "$out" >"$out/build.log" 2>&1 || { tail -n 40 "$out/build.log"; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/tallowcask-bench-$$-XXXXXX")
trap 'rm -rf "$work"' EXIT

rate() {  # rate HANDLER THREADS [SCRIPT]: requests per second of one run
  local dir
  dir=$(mktemp -d "$work/files-XXXXXX")
  "$out/zts_host" --extension "$out/ext/tallowcask.so" --ini "session.save_handler=$1" \
    --ini "session.save_path=$dir" --ini session.gc_probability=0 --script "$here/bench/${3:-visit.php}" \
    --threads "$2" --requests "$requests" --ids 4 --own-ids >"$work/out" \
    2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  [ ! -s "$work/err" ] || { cat "$work/err" >&2; exit 1; }
  rm -rf "$dir"
  sed -n 's/.*: \([0-9]*\) requests\/second$/\1/p' "$work/out"
}

median() { sort -n | sed -n "$(((rounds + 1) / 2))p"; }

echo "| threads | tallowcask req/s | files req/s | tallowcask / files | no session req/s |"
echo "|---:|---:|---:|---:|---:|"
for threads in $(printf '%s\n' 1 2 4 8 "$cores" | sort -nu); do
  : >"$work/tallowcask" && : >"$work/files" && : >"$work/none"
  for _ in $(seq "$rounds"); do
    rate tallowcask "$threads" >>"$work/tallowcask"
    rate files "$threads" >>"$work/files"
    rate tallowcask "$threads" empty.php >>"$work/none"
  done
  t=$(median <"$work/tallowcask") f=$(median <"$work/files") n=$(median <"$work/none")
  printf '| %d | %d | %d | %.2f | %d |\n' "$threads" "$t" "$f" "$(awk -v a="$t" -v b="$f" 'BEGIN { print a / b }')" "$n"
done
echo "($cores cores, $requests requests per thread, median of $rounds runs, release build)"
