#!/usr/bin/env bash
# What session locking costs, in the thread-safe release PHP driven by the embed host.
#
# 1. Distinct sessions: requests per second at 1, 4, 8 threads and the core count, each thread
#    with 4 sessions of its own, with tallowcask.locking on and off; the runs alternate, and each
#    round's on/off ratio is reported (min, median, max over the rounds), with the CPU time per
#    request, which a busy machine disturbs less than the rate.
# 2. One session shared by every thread: how long session_start() waits for the session's lock
#    (median, p99, max) and requests per second, for tallowcask and for PHP's files handler
#    (which holds an flock on the session file in the same way) in the same run, at 2, 4, 8, 16
#    and 32 threads; the final count must equal the number of requests. A PNG chart of the p99
#    waits is drawn when gnuplot is installed.
#
# A run of both parts writes its tables to docs/lock-bench.md and the chart to docs/lock-wait.png.
#
#   php-zts/lock-bench.sh     (environment: BENCH_REQUESTS per thread for part 1, default 20000;
#                              BENCH_SHARED_REQUESTS per thread for part 2, default 200;
#                              BENCH_ROUNDS, default 5; BENCH_THREADS, the thread counts of
#                              part 1, default "1 4 8 CORES"; BENCH_PARTS, default "1 2")
set -euo pipefail

source "$(dirname "$0")/bench_lib.sh" lock-bench
requests=${BENCH_REQUESTS:-20000}
shared_requests=${BENCH_SHARED_REQUESTS:-200}
rounds=${BENCH_ROUNDS:-5}
thread_counts=${BENCH_THREADS:-1 4 8 $cores}
parts=" ${BENCH_PARTS:-1 2} "

distinct_sessions() {
  echo "Distinct sessions (4 per thread), tallowcask.locking on and off"
  echo
  echo "| threads | on req/s (min / median / max) | off req/s (min / median / max) | on / off per round (min / median / max) | CPU µs/request on / off (medians) |"
  echo "|---:|---:|---:|---:|---:|"
  for threads in $(printf '%s\n' $thread_counts | sort -nu); do
    : >"$work/on" && : >"$work/off" && : >"$work/ratio" && : >"$work/cpu-on" && : >"$work/cpu-off"
    for _ in $(seq "$rounds"); do
      run_host tallowcask visit.php "$threads" "$requests" --ids 4 --own-ids --ini tallowcask.locking=1
      on=$(rate)
      cpu_per_request "$threads" "$requests" >>"$work/cpu-on"
      run_host tallowcask visit.php "$threads" "$requests" --ids 4 --own-ids --ini tallowcask.locking=0
      off=$(rate)
      cpu_per_request "$threads" "$requests" >>"$work/cpu-off"
      echo "$on" >>"$work/on" && echo "$off" >>"$work/off"
      awk -v a="$on" -v b="$off" 'BEGIN { printf "%.3f\n", a / b }' >>"$work/ratio"
    done
    read -r a b c <<<"$(spread <"$work/on")"
    read -r d e f <<<"$(spread <"$work/off")"
    read -r g h i <<<"$(spread <"$work/ratio")"
    read -r _ j _ <<<"$(spread <"$work/cpu-on")"
    read -r _ k _ <<<"$(spread <"$work/cpu-off")"
    echo "| $threads | $a / $b / $c | $d / $e / $f | $g / $h / $i | $j / $k |"
  done
  echo
}

shared_session() {
  echo "One session shared by every thread ($shared_requests requests per thread; waits in ms, over all rounds' requests)"
  echo
  echo "| threads | handler | wait median | wait p99 | wait max | req/s (median) | count right |"
  echo "|---:|---|---:|---:|---:|---:|---|"
  : >"$work/chart"
  for threads in 2 4 8 16 32; do
    line="$threads"
    for handler in tallowcask files; do
      : >"$work/waits" && : >"$work/rates"
      ok=yes
      for _ in $(seq "$rounds"); do
        run_host "$handler" contended.php "$threads" "$shared_requests" --ids 1 --id-prefix bench \
          --then "$here/bench/count.php"
        grep -E '^[0-9]+$' "$work/out" >>"$work/waits"
        rate >>"$work/rates"
        [ "$(sed -n 's/^count=//p' "$work/out")" = $((threads * shared_requests)) ] || ok=no
      done
      read -r p50 p99 max <<<"$(sort -n "$work/waits" | awk '{ v[NR] = $1 } END {
        printf "%.2f %.2f %.2f", v[int((NR + 1) / 2)] / 1000, v[int(NR * 0.99 + 0.999)] / 1000, v[NR] / 1000 }')"
      read -r _ r _ <<<"$(spread <"$work/rates")"
      echo "| $threads | $handler | $p50 | $p99 | $max | $r | $ok |"
      line="$line $p99"
    done
    echo "$line" >>"$work/chart"
  done
  if command -v gnuplot >/dev/null; then
    gnuplot <<PLOT
  set terminal pngcairo size 800,480
  set output "$work/lock-wait.png"
  set title "p99 wait for one shared session's lock in session_start()" noenhanced
  set xlabel "request threads on one session"
  set ylabel "p99 wait (ms)"
  set logscale x 2
  set key top left
  set grid
  plot "$work/chart" using 1:2 with linespoints title "tallowcask", \
       "$work/chart" using 1:3 with linespoints title "files (flock)"
PLOT
  fi
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
{
  [[ $parts != *" 1 "* ]] || distinct_sessions
  [[ $parts != *" 2 "* ]] || shared_session
  echo "($cores cores, $rounds rounds, release build, $(date -u +%F); load average before:" \
    "$load_before, after: $(cut -d' ' -f1-3 /proc/loadavg))"
} | tee "$work/report"
# A run of both parts refreshes the figures in docs/.
if [[ $parts == *" 1 "* && $parts == *" 2 "* ]]; then
  { echo "# Session locking: what it costs"; echo; echo "From \`php-zts/lock-bench.sh\`."; echo
    cat "$work/report"; echo; echo "![p99 wait on one shared session](lock-wait.png)"; } >"$root/docs/lock-bench.md"
  [ ! -f "$work/lock-wait.png" ] || cp "$work/lock-wait.png" "$root/docs/lock-wait.png"
  echo "figures: docs/lock-bench.md"
fi
