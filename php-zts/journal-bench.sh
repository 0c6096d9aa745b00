#!/usr/bin/env bash
# What the journal costs, in the thread-safe release PHP driven by the embed host: requests per
# second at 1, 4, 8 and 15 threads (and the core count), each thread with 4 sessions of its
# own, every request writing its session, with tallowcask.save_path set (every write journaled,
# tallowcask.fsync=everysec) and unset (no journal). The runs alternate; each round's ratio
# journal/none is reported (min, median, max over the rounds), and so is the ratio of CPU time
# per request (user and system, all threads), which a busy machine disturbs less. With
# BENCH_ALWAYS=1 another column runs tallowcask.fsync=always.
#
#   php-zts/journal-bench.sh   (environment: BENCH_REQUESTS per thread, default 60000, so that
#                               each run lasts seconds; BENCH_ROUNDS, default 5)
set -euo pipefail

source "$(dirname "$0")/bench_lib.sh" journal-bench
requests=${BENCH_REQUESTS:-60000}
rounds=${BENCH_ROUNDS:-5}

host() {  # host THREADS [host options...]: one run of visit.php; "requests/s cpu-us/request"
  run_host tallowcask visit.php "$1" "$requests" --ids 4 --own-ids "${@:2}" &&
    echo "$(rate) $(cpu_per_request "$1" "$requests")"
}
load() { cut -d ' ' -f 1-3 /proc/loadavg; }
load_before=$(load)

echo "Every request writes its session (4 sessions per thread): journal on (fsync=everysec) and off"
echo
header="| threads | journal req/s (min / median / max) | no journal req/s (min / median / max) | journal / none per round (min / median / max) | CPU per request, journal / none (min / median / max) |"
rule="|---:|---:|---:|---:|---:|"
if [ -n "${BENCH_ALWAYS:-}" ]; then
  header="$header fsync=always req/s (median) |"
  rule="$rule---:|"
fi
echo "$header"
echo "$rule"
for threads in $(printf '%s\n' 1 4 8 15 "$cores" | sort -nu); do
  : >"$work/on" && : >"$work/off" && : >"$work/ratio" && : >"$work/cpu_ratio" && : >"$work/always"
  for _ in $(seq "$rounds"); do
    read -r on on_cpu <<<"$(host "$threads" --ini "tallowcask.save_path=@DIR@/sessions.dump")"
    read -r off off_cpu <<<"$(host "$threads")"
    echo "$on" >>"$work/on" && echo "$off" >>"$work/off"
    awk -v a="$on" -v b="$off" 'BEGIN { printf "%.3f\n", a / b }' >>"$work/ratio"
    awk -v a="$on_cpu" -v b="$off_cpu" 'BEGIN { printf "%.3f\n", a / b }' >>"$work/cpu_ratio"
    if [ -n "${BENCH_ALWAYS:-}" ]; then
      host "$threads" --ini "tallowcask.save_path=@DIR@/sessions.dump" \
        --ini tallowcask.fsync=always | cut -d ' ' -f 1 >>"$work/always"
    fi
  done
  read -r a b c <<<"$(spread <"$work/on")"
  read -r d e f <<<"$(spread <"$work/off")"
  read -r g h i <<<"$(spread <"$work/ratio")"
  read -r j k l <<<"$(spread <"$work/cpu_ratio")"
  line="| $threads | $a / $b / $c | $d / $e / $f | $g / $h / $i | $j / $k / $l |"
  if [ -n "${BENCH_ALWAYS:-}" ]; then
    read -r _ m _ <<<"$(spread <"$work/always")"
    line="$line $m |"
  fi
  echo "$line"
done
echo
echo "($cores cores, $requests requests per thread, $rounds rounds, release build; load average $load_before before, $(load) after)"
