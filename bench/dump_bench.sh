#!/usr/bin/env bash
# Builds and runs bench/dump_bench: the dump's save beside dd conv=fsync of the same bytes, its
# load from a cold page cache beside a cold read of the file, tallowcask-dump verify and info
# beside the loader, and request latency during a save beside a window without one.
#
#   bench/dump_bench.sh                         1,000,000 sessions of 1 KiB, 5 repetitions
#   SESSIONS=100000 REPS=3 bench/dump_bench.sh
#   INSERTERS=0,2 bench/dump_bench.sh            also loads with 0 (the loading thread alone) and 2
#                                               inserting threads, interleaved with the others
# The dump goes to build/dump-bench (DIR=... for another disk); it needs about SESSIONS KiB.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$root/build/bench-default
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLOWCASK_BENCH=ON \
  -DTALLOWCASK_TESTS=OFF >/dev/null
cmake --build "$dir" --target dump_bench -j "${JOBS:-8}" >/dev/null
echo "== dump ($(uptime | sed 's/.*load/load/'))"
"$dir/bench/dump_bench" --sessions "${SESSIONS:-1000000}" --size "${SIZE:-1024}" \
  --reps "${REPS:-5}" --threads "${THREADS:-15}" --dir "${DIR:-$root/build/dump-bench}" \
  ${INSERTERS:+--inserters "$INSERTERS"} 2> >(grep -v ' sessions$' >&2)
