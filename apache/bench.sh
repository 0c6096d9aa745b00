#!/usr/bin/env bash
# The session handlers side by side in the threaded server: one Apache instance (event MPM, one
# process of 25 threads, thread-safe release PHP with OPcache) per handler, all started together,
# measured one after another in rotating order, round after round:
#
#   tallowcask   this extension
#   files-disk   PHP's files handler in a folder on disk
#   files-tmpfs  PHP's files handler in /dev/shm
#   redis        the redis extension against Debian's redis-server on loopback
#   memcached    the memcached extension against Debian's memcached on loopback
#   apcu         a user handler keeping sessions in APCu (apache/bench/apcu_handler.php)
#   none         the same page without a session: the baseline of every ratio
#
# Two more, on request (BENCH_HANDLERS), show where tallowcask's time goes:
#   tallowcask-unlocked   tallowcask.locking=0
#   tallowcask-memory     no save_path: no journal, sessions in memory only
#
# Each round runs wrk with 50 connections, each a visitor with its own cookie (req/s, p50, p99,
# CPU of the server process and of the peer daemon per request), then 50 connections sharing one
# cookie, whose counter shows how many of the increments were lost. Then, where perf can sample
# the server, one more own-cookie run per handler under `perf record` splits the server's CPU
# time into the save handler's own code, PHP's session module around it, and the rest (Apache,
# PHP's request start and end, the page, the kernel): bench/cpu_split.awk. Prints a table and
# writes it, the data and a chart (BENCH_OUT.md, .dat, .png).
#
#   apache/bench.sh     (environment: BENCH_ROUNDS, default 5; BENCH_SECONDS per run, default 5;
#                        BENCH_CONNECTIONS, default 50; BENCH_THREADS per server, default 25;
#                        BENCH_HANDLERS to measure a few; BENCH_OUT, the path of the
#                        results without extension, default docs/apache-bench;
#                        BENCH_PROFILE=0 leaves the profile out)
#
# Needs wrk, redis-server, memcached, gnuplot and libmemcached-dev, and for the profile linux-perf
# (tools/install-deps.sh).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
rounds=${BENCH_ROUNDS:-5}
seconds=${BENCH_SECONDS:-5}
connections=${BENCH_CONNECTIONS:-50}
threads=${BENCH_THREADS:-25}
handlers=(${BENCH_HANDLERS:-tallowcask files-disk files-tmpfs redis memcached apcu none})
build=$root/build/apache-release
out=${BENCH_OUT:-$root/docs/apache-bench}
profile=${BENCH_PROFILE:-1}

for tool in wrk redis-server memcached gnuplot curl; do
  command -v "$tool" >/dev/null || { echo "tallowcask: apache bench: $tool is missing: run tools/install-deps.sh" >&2; exit 1; }
done
if [ "$profile" != 0 ] && ! perf record -o /dev/null -e cpu-clock -- true >/dev/null 2>&1; then
  echo "tallowcask: apache bench: perf cannot sample here (not installed, or perf_event_paranoid forbids it): the CPU split is left out" >&2
  profile=0
fi
echo "tallowcask: apache bench: building the release PHP, the extension and the peers' extensions" >&2
bash "$here/build.sh" release "$build" >"$root/build/apache-release.log" 2>&1 ||
  { tail -n 30 "$root/build/apache-release.log"; exit 1; }
prefix=$(cat "$build/php-prefix")
bash "$here/build-peers.sh" "$build" >/dev/null || true

work=$(mktemp -d "${TMPDIR:-/tmp}/tallowcask-bench-$$-XXXXXX")
disk=$(mktemp -d /var/tmp/tallowcask-bench-files-XXXXXX)
shm=$(mktemp -d /dev/shm/tallowcask-bench-files-XXXXXX)
chmod 755 "$work"
daemons=()
cleanup() {
  local dir pid
  for dir in "$work"/srv-*; do [ ! -d "$dir" ] || bash "$here/server.sh" stop "$dir" >/dev/null 2>&1 || true; done
  for pid in "${daemons[@]}"; do kill "$pid" 2>/dev/null || true; done
  # A child that is still ending may write its last lines meanwhile: a second try then.
  rm -rf "$work" "$disk" "$shm" 2>/dev/null || { sleep 1; rm -rf "$work" "$disk" "$shm"; }
}
trap cleanup EXIT
trap 'exit 143' INT TERM
mkdir -p "$work/docroot"
cp "$here"/bench/*.php "$work/docroot/"
chmod -R a+rX "$work/docroot"
[ "$(id -u)" != 0 ] || chown www-data: "$disk" "$shm"

# A port no socket uses in any state, below the system's range for outgoing connections (32768
# up on Linux): one in that range may be taken by some program's connection between this look
# and the server's bind (a run failed so).
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 12000))
    ss -Htan "sport = :$port" | grep -q . || { echo "$port"; return; }
  done
}

# The peers' daemons, on loopback, without persistence.
declare -A peer_of
redis_port=$(free_port)
redis-server --bind 127.0.0.1 --port "$redis_port" --save '' --appendonly no --daemonize no \
  --logfile "$work/redis.log" >/dev/null &
daemons+=($!) && peer_of[redis]=$!
memcached_port=$(free_port)
memcached -l 127.0.0.1 -p "$memcached_port" -U 0 -m 512 -t 4 -u nobody >"$work/memcached.log" 2>&1 &
daemons+=($!) && peer_of[memcached]=$!

common=(--ini "zend_extension=$prefix/lib/opcache.so" --ini opcache.enable=1
  --ini session.gc_probability=0)
plain_session=(--no-tallowcask --ini session.use_strict_mode=1 --ini session.use_only_cookies=1
  --ini session.cookie_httponly=1 --ini session.gc_maxlifetime=1440)
available=()
for h in "${handlers[@]}"; do
  args=()
  case $h in
    tallowcask) ;;
    tallowcask-unlocked) args=(--ini tallowcask.locking=0) ;;
    tallowcask-memory) args=(--ini tallowcask.save_path=) ;;
    files-disk) args=("${plain_session[@]}" --ini session.save_handler=files --ini "session.save_path=$disk") ;;
    files-tmpfs) args=("${plain_session[@]}" --ini session.save_handler=files --ini "session.save_path=$shm") ;;
    redis) args=("${plain_session[@]}" --ini "extension=$build/peers/redis.so" --ini session.save_handler=redis
      --ini "session.save_path=tcp://127.0.0.1:$redis_port") ;;
    memcached) args=("${plain_session[@]}" --ini "extension=$build/peers/memcached.so"
      --ini session.save_handler=memcached --ini "session.save_path=127.0.0.1:$memcached_port") ;;
    apcu) args=("${plain_session[@]}" --ini "extension=$build/peers/apcu.so" --ini apc.enabled=1
      --ini apc.shm_size=256M --ini "auto_prepend_file=$work/docroot/apcu_handler.php") ;;
    none) args=(--no-tallowcask) ;;
    *) echo "tallowcask: apache bench: unknown handler $h in BENCH_HANDLERS: see the list at the top of apache/bench.sh" >&2; exit 2 ;;
  esac
  case $h in redis | memcached | apcu)
    [ -f "$build/peers/$h.so" ] || { echo "tallowcask: apache bench: $h is left out: its extension did not build (apache/build-peers.sh said why)" >&2; continue; } ;;
  esac
  APACHE_LOG_LEVEL=warn bash "$here/server.sh" init "$work/srv-$h" --port "$(free_port)" --build "$build" \
    --docroot "$work/docroot" --threads "$threads" "${common[@]}" "${args[@]}"
  bash "$here/server.sh" start "$work/srv-$h"
  available+=("$h")
done
handlers=("${available[@]}")

page() { [ "$1" = none ] && echo none.php || echo count.php; }
url() { echo "http://127.0.0.1:$(cat "$work/srv-$1/port")/$(page "$1")"; }
ticks=$(getconf CLK_TCK)
# CPU seconds (user + system) so far of the server's processes and the handler's daemon.
cpu() {
  local pids
  pids="$(cat "$work/srv-$1/httpd.pid") $(bash "$here/server.sh" children "$work/srv-$1") ${peer_of[$1]:-}"
  for pid in $pids; do cat "/proc/$pid/stat" 2>/dev/null; done |
    awk -v t="$ticks" '{ sub(/^.*\) /, ""); s += $12 + $13 } END { printf "%.2f\n", s / t }'
}

# run HANDLER [COOKIE]: one wrk run; prints "requests rps p50_us p99_us cpu_us_per_request errors".
run() {
  local h=$1 before after line
  before=$(cpu "$h")
  line=$(wrk -t "$connections" -c "$connections" -d "${seconds}s" --timeout 10s -s "$here/bench/wrk.lua" \
    "$(url "$h")" ${2:+-- "$2"} | grep '^result ')
  after=$(cpu "$h")
  awk -v line="$line" -v b="$before" -v a="$after" -v s="$seconds" 'BEGIN {
    n = split(line, f, /[ =]/); for (i = 2; i < n; i += 2) v[f[i]] = f[i + 1]
    printf "%d %.0f %d %d %.0f %d\n", v["requests"], v["requests"] / s, v["p50_us"], v["p99_us"],
      (a - b) * 1e6 / (v["requests"] > 0 ? v["requests"] : 1), v["errors"] }'
}

count_now() {  # count_now HANDLER COOKIE: the counter the session holds (this request adds one)
  curl -s --max-time 10 -H "Cookie: $2" "$(url "$1")" | sed -n 's/^n=\([0-9]*\)$/\1/p'
}

echo "tallowcask: apache bench: warming up" >&2
for h in "${handlers[@]}"; do
  wrk -t 4 -c 8 -d 1s "$(url "$h")" >/dev/null
done

: >"$work/own" && : >"$work/shared" && : >"$work/load"
for ((r = 1; r <= rounds; r++)); do
  cut -d' ' -f1 /proc/loadavg >>"$work/load"
  n=${#handlers[@]}
  for ((i = 0; i < n; i++)); do
    h=${handlers[$(((i + r) % n))]}
    echo "$r $h $(run "$h")" >>"$work/own"
    echo "tallowcask: apache bench: round $r $h: $(tail -n 1 "$work/own" | cut -d' ' -f3-)" >&2
  done
  for ((i = 0; i < n; i++)); do
    h=${handlers[$(((i + r) % n))]}
    [ "$h" != none ] || continue
    # A session of its own for this run: its first request sets the cookie, the last reads it.
    jar=$(curl -s --max-time 10 -D - -o /dev/null "$(url "$h")" | tr -d '\r' |
      sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\).*/\1/p' | head -n 1)
    line=$(run "$h" "$jar")
    last=$(count_now "$h" "$jar")
    # Increments applied = last - 2 (the first and the last request each add one).
    echo "$r $h $line $last" >>"$work/shared"
    echo "tallowcask: apache bench: round $r $h, one cookie: $line counter=$last" >&2
  done
done

# profile HANDLER: one own-cookie run with the server's child sampled; prints the shares of its CPU
# time that went to the save handler, to PHP's session module and to the rest.
profile() {
  local h=$1 child load
  child=$(bash "$here/server.sh" children "$work/srv-$h" | head -n 1)
  wrk -t "$connections" -c "$connections" -d "${seconds}s" --timeout 10s -s "$here/bench/wrk.lua" \
    "$(url "$h")" >/dev/null &
  load=$!
  sleep 1
  perf record -q -F 1999 -e cpu-clock --call-graph dwarf,16384 -p "$child" -o "$work/perf.data" \
    -- sleep $((seconds > 3 ? seconds - 2 : 1)) >/dev/null 2>&1 || true
  wait "$load" || true
  perf script -i "$work/perf.data" -F comm,ip,sym,dso 2>/dev/null | awk -f "$here/bench/cpu_split.awk"
  rm -f "$work/perf.data"
}
: >"$work/split"
if [ "$profile" != 0 ]; then
  for h in "${handlers[@]}"; do
    echo "$h $(profile "$h")" >>"$work/split"
    echo "tallowcask: apache bench: profile $h: $(tail -n 1 "$work/split" | cut -d' ' -f2-)" >&2
  done
fi

# --- the table, the data and the chart ---
mkdir -p "$(dirname "$out")"
stats() {  # stats FILE HANDLER COLUMN: min median max of a column over the rounds
  awk -v h="$2" -v c="$3" '$2 == h { print $c }' "$1" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) { print "- - -"; exit }
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print v[1], m, v[NR] }'
}
# Per round, req/s as a ratio to the no-session page of the same round.
awk 'NR == FNR { if ($2 == "none") base[$1] = $4; next } { if (base[$1] > 0) print $1, $2, $4 / base[$1] }' \
  "$work/own" "$work/own" >"$work/ratio"
# Per round, the no-session page's CPU per request as a ratio to the handler's: the req/s ratio a
# server that the CPU limits would reach, steadier than req/s on a machine shared with others.
awk 'NR == FNR { if ($2 == "none") base[$1] = $7; next } { if ($7 > 0) print $1, $2, base[$1] / $7 }' \
  "$work/own" "$work/own" >"$work/cpu_ratio"
# Per round of the shared cookie, the share of increments lost.
awk '{ applied = $9 - 2; lost = ($3 > 0) ? 1 - applied / $3 : 0; if (lost < 0) lost = 0; print $1, $2, lost * 100 }' \
  "$work/shared" >"$work/lost"

{
  echo "# handler ratio_min ratio_med ratio_max rps_med p50_ms p99_ms cpu_us lost_min lost_med lost_max shared_rps_med shared_p99_ms closed_pct p99_min_ms p99_max_ms handler_share session_share cpu_ratio_min cpu_ratio_med cpu_ratio_max"
  for h in "${handlers[@]}"; do
    read -r rmin rmed rmax <<<"$(stats "$work/ratio" "$h" 3)"
    read -r cmin cmed cmax <<<"$(stats "$work/cpu_ratio" "$h" 3)"
    read -r _ rps _ <<<"$(stats "$work/own" "$h" 4)"
    read -r _ p50 _ <<<"$(stats "$work/own" "$h" 5)"
    read -r p99min p99 p99max <<<"$(stats "$work/own" "$h" 6)"
    read -r _ cpu_us _ <<<"$(stats "$work/own" "$h" 7)"
    read -r lmin lmed lmax <<<"$(stats "$work/lost" "$h" 3)"
    read -r _ srps _ <<<"$(stats "$work/shared" "$h" 4)"
    read -r _ sp99 _ <<<"$(stats "$work/shared" "$h" 6)"
    read -r _ closed _ <<<"$(awk '{ print $1, $2, ($3 > 0) ? 100 * $8 / $3 : 0 }' "$work/own" | stats /dev/stdin "$h" 3)"
    split=$(awk -v h="$h" '$1 == h { sub(/^handler=/, "", $2); sub(/^session=/, "", $3); print $2, $3 }' "$work/split")
    awk -v h="$h" -v a="$rmin" -v b="$rmed" -v c="$rmax" -v rps="$rps" -v p50="$p50" -v p99="$p99" \
      -v cpu="$cpu_us" -v l1="$lmin" -v l2="$lmed" -v l3="$lmax" -v srps="$srps" -v sp99="$sp99" \
      -v closed="$closed" -v p99min="$p99min" -v p99max="$p99max" -v cpusplit="${split:-- -}" \
      -v cmin="$cmin" -v cmed="$cmed" -v cmax="$cmax" 'BEGIN {
      printf "%s %.3f %.3f %.3f %.0f %.2f %.2f %.0f %s %s %s %s %s %.1f %.2f %.2f %s %.3f %.3f %.3f\n", h, a,
        b, c, rps, p50 / 1000, p99 / 1000, cpu, l1, l2, l3, srps,
        (sp99 == "-") ? "-" : sprintf("%.1f", sp99 / 1000), closed, p99min / 1000, p99max / 1000,
        cpusplit, cmin, cmed, cmax }'
  done
} >"$out.dat"

{
  echo "| handler | req/s ÷ no session: median (min–max) | req/s | p50 ms | p99 ms: median (min–max) | CPU µs/request | no session's CPU ÷ this one's: median (min–max) | one cookie: lost updates median (min–max) | one cookie: req/s | one cookie: p99 ms |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  awk '!/^#/ { lost = ($1 == "none") ? "–" : sprintf("%.1f%% (%.1f–%.1f%%)", $10, $9, $11)
    printf "| %s | %.2f× (%.2f–%.2f) | %d | %.2f | %.2f (%.2f–%.2f) | %d | %.2f× (%.2f–%.2f) | %s | %s | %s |\n",
      $1, $3, $2, $4, $5, $6, $7, $15, $16, $8, $20, $19, $21, lost, ($1 == "none") ? "–" : $12,
      ($1 == "none") ? "–" : $13 }' "$out.dat"
  if [ -s "$work/split" ]; then
    echo
    echo "Where a request's CPU time goes (one more own-cookie run per handler under perf; each share of" \
      "the samples times the median CPU per request above; the session module's figure is over what" \
      "it costs the no-session page, whose requests start and end it too):"
    echo
    echo "| handler | CPU µs/request | the save handler µs | PHP's session module µs | the rest µs | the rest over the no-session page µs |"
    echo "|---|---:|---:|---:|---:|---:|"
    awk '!/^#/ && $17 != "-" { if ($1 == "none") { base_session = $18 * $8; base_rest = (1 - $17 - $18) * $8 }
      row[++n] = $0 }
      END { for (i = 1; i <= n; i++) { split(row[i], f, " "); rest = (1 - f[17] - f[18]) * f[8]
        printf "| %s | %d | %.1f | %.1f | %.1f | %+.1f |\n", f[1], f[8], f[17] * f[8], f[18] * f[8] - base_session,
          rest, rest - base_rest } }' "$out.dat"
  fi
  echo
  echo "Connections the server closed after a response (wrk's read errors; the event MPM ends" \
    "keep-alive when no worker is idle, and the client reconnects), median share of requests:" \
    "$(awk '!/^#/ { printf "%s%s %.1f%%", sep, $1, $14; sep = ", " }' "$out.dat")."
  echo
  echo "$rounds rounds of ${seconds} s per handler, $connections connections, one Apache process of $threads" \
    "threads per handler, $(nproc) cores, load average (1 min) at the rounds' starts" \
    "$(sort -g "$work/load" | sed -n '1p;$p' | paste -sd'-' | sed 's/-/–/'), $(date -u +%Y-%m-%d)."
} >"$out.md"

gnuplot <<EOF
set terminal pngcairo size 1100,760 font ",10"
set output "$out.png"
set multiplot layout 2,2 title "Sessions in Apache httpd's event MPM: one process of $threads threads per handler, $connections connections"
set style fill solid 0.8 border -1
set boxwidth 0.7
set xtics rotate by -30 nomirror
set grid ytics
unset key
set title "req/s ÷ the no-session page (median, min–max of rounds)"
set yrange [0:1.6]
plot "$out.dat" using 0:3:xtic(1) with boxes lc rgb "#4477aa", \
  "" using 0:3:2:4 with yerrorbars lc rgb "black" pt 0
set title "CPU per request, server and its daemon (µs, median)"
set yrange [0:*]
plot "$out.dat" using 0:8:xtic(1) with boxes lc rgb "#228833"
set title "p99 latency, own cookies (ms, median)"
plot "$out.dat" using 0:7:xtic(1) with boxes lc rgb "#cc6677"
set title "one cookie on every connection: updates lost (%, median, min–max)"
set yrange [0:100]
plot "< grep -v '^none' $out.dat" using 0:10:xtic(1) with boxes lc rgb "#ddaa33", \
  "" using 0:10:9:11 with yerrorbars lc rgb "black" pt 0
unset multiplot
EOF
cat "$out.md"
