# Shared by the benchmarks of the thread-safe release PHP (bench.sh, journal-bench.sh,
# lock-bench.sh): the build they drive, one run of the embed host, and the figures of the runs.
#
#   source "$(dirname "$0")/bench_lib.sh" NAME
#
# builds the release PHP and the extension into $out (build/php-zts-release; the log there), sets
# $here (this folder), $root and $cores, and makes $work (tallowcask-NAME-... under TMPDIR),
# removed at exit.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
out=$root/build/php-zts-release
cores=$(nproc)
mkdir -p "$out"
bash "$here/build.sh" release "$out" >"$out/build.log" 2>&1 || { tail -n 40 "$out/build.log"; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/tallowcask-$1-$$-XXXXXX")
trap 'rm -rf "$work"' EXIT

# One run of the embed host: HANDLER serving bench/SCRIPT on THREADS threads, REQUESTS each, gc
# off, session.save_path a fresh folder (@DIR@ in an option stands for it). Its output goes to
# $work/out and its CPU seconds (user, system) to $work/cpu. A run that fails or writes to
# standard error ends the benchmark, showing what it wrote there.
run_host() {  # run_host HANDLER SCRIPT THREADS REQUESTS [host options...]
  local handler=$1 script=$2 threads=$3 count=$4 dir
  shift 4
  dir=$(mktemp -d "$work/state-XXXXXX")
  local TIMEFORMAT="%U %S"
  { time "$out/zts_host" --extension "$out/ext/tallowcask.so" --ini "session.save_handler=$handler" \
    --ini "session.save_path=$dir" --ini session.gc_probability=0 --script "$here/bench/$script" \
    --threads "$threads" --requests "$count" "${@//@DIR@/$dir}" >"$work/out" 2>"$work/err"; } \
    2>"$work/cpu" || { cat "$work/err" >&2; exit 1; }
  [ ! -s "$work/err" ] || { cat "$work/err" >&2; exit 1; }
  rm -rf "$dir"
}

# Requests per second of the last run.
rate() { sed -n 's/.*: \([0-9]*\) requests\/second$/\1/p' "$work/out"; }

# CPU microseconds per request of the last run, of THREADS x REQUESTS.
cpu_per_request() { awk -v n="$(($1 * $2))" '{ printf "%.1f\n", ($1 + $2) * 1e6 / n }' "$work/cpu"; }

# min median max of the numbers on standard input, one a line
spread() { sort -g | awk '{ v[NR] = $1 } END { printf "%s %s %s", v[1], v[int((NR + 1) / 2)], v[NR] }'; }
