#!/usr/bin/env bash
# Sessions in Redis (or memcached) measured through PHP's built-in server, every handler's server
# up at once and the handlers taking turns round by round (the order turning each round), so that
# whatever else the machine runs falls on all of them alike:
#   tallowcask        tallowcask.redis, locking on (its default), no near cache (its default)
#   tallowcask-cache  the same with tallowcask.redis_cache=1M
#   phpredis-locking  the redis extension's handler, redis.session.locking_enabled=1, its lock
#                     settings at their defaults
#   phpredis          the redis extension's handler at its defaults (no locking)
#   memcached         php-memcached's handler at its defaults (locking on)
#   no-session        the same page without a session: what the server itself costs a request
# All with persistent connections. Per handler:
#   - round trips a request and bytes the server sent a request, over 100 requests in a row on
#     one cookie, from the server's own statistics (Redis' INFO: total_reads_processed, each a
#     request read from a client; total_net_output_bytes; memcached's stats);
#   - each round: 8 clients with a session each under wrk for SECONDS (req/s, p99), then 16
#     clients x 40 requests with curl on one cookie, every request incrementing one counter
#     (updates lost = requests answered 200 - the final count);
# and in one PHP process, min/median/max over the rounds: a lock-free read of a 1 KiB session
# (from Redis, from the near cache), a locked cycle (session_start() to session_write_close(),
# changed or not) with and without the near cache, and the bytes Redis sent for each.
#
#   bench/redis_sessions.sh [SECONDS [ROUNDS]]   (default 5 and 5; writes docs/redis-bench.md
#                                                and docs/redis-bench.png, keeping the section
#                                                of bench/redis_fpm.sh: php-fpm behind nginx)
#
# Needs redis-server, memcached, wrk, gnuplot, php8.2-redis, php8.2-memcached and the extension
# built (tools/build-php-ext.sh). Servers run on free loopback ports and are stopped at the end.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-5}
rounds=${2:-5}
so=${TALLOWCASK_SO:-$root/build/php-ext/tallowcask.so}
[ -f "$so" ] || so=$(bash "$root/tools/build-php-ext.sh" php-config "$root/build/php-ext" | tail -n 1)
source "$root/tests/hosts/builtin-server/server_lib.sh" redis-bench
out=${TALLOWCASK_BENCH_OUT:-$root/docs}
results=$work/results
mkdir -p "$results"

docroot=$work/www
mkdir -p "$docroot"
cat >"$docroot/count.php" <<'PHP'
<?php
if (!session_start()) {
  http_response_code(503);
  exit;
}
$_SESSION['n'] = ($_SESSION['n'] ?? 0) + 1;
$_SESSION['pad'] = str_repeat('x', 1000);
echo $_SESSION['n'];
PHP
cat >"$docroot/none.php" <<'PHP'
<?php
$s = ['n' => 1, 'pad' => str_repeat('x', 1000)];
echo $s['n'];
PHP
cat >"$work/own.lua" <<'LUA'
-- Each wrk thread (one connection each here) sends a cookie of its own.
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("id", string.format("benchsession%04d", threads))
end
function init(args)
  wrk.headers["Cookie"] = "PHPSESSID=" .. id
end
LUA

redis_port=$(free_port)
redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no --dir "$work" \
  --daemonize no --logfile "$work/redis.log" &
server_pids+=($!)
memcached_port=$(free_port)
memcached -l 127.0.0.1 -p "$memcached_port" -m 64 -u "$(id -un)" &
server_pids+=($!)
for _ in $(seq 100); do
  [ "$(redis-cli -p "$redis_port" ping 2>/dev/null)" = PONG ] && break
  sleep 0.1
done

redis_url="tcp://127.0.0.1:$redis_port?persistent=1"
common=(-n -d display_errors=0 -d log_errors=0 -d session.use_strict_mode=0
  -d session.cache_limiter= -d session.gc_probability=0)
tallowcask_args=(-d "extension=$so" -d session.save_handler=tallowcask
  -d "tallowcask.redis=\"$redis_url\"")
args_for() {  # args_for HANDLER: the php arguments into the array args
  case $1 in
    tallowcask) args=("${tallowcask_args[@]}") ;;
    tallowcask-cache) args=("${tallowcask_args[@]}" -d tallowcask.redis_cache=1M) ;;
    phpredis-locking) args=(-d extension=igbinary.so -d extension=redis.so
      -d session.save_handler=redis -d "session.save_path=\"$redis_url\""
      -d redis.session.locking_enabled=1) ;;
    phpredis) args=(-d extension=igbinary.so -d extension=redis.so
      -d session.save_handler=redis -d "session.save_path=\"$redis_url\"") ;;
    memcached) args=(-d extension=igbinary.so -d extension=msgpack.so -d extension=memcached.so
      -d session.save_handler=memcached -d "session.save_path=127.0.0.1:$memcached_port"
      -d memcached.sess_persistent=1) ;;
    no-session) args=() ;;
  esac
}
page_of() {  # page_of HANDLER
  if [ "$1" = no-session ]; then echo none.php; else echo count.php; fi
}

memcached_stats() {
  php -n -r '$s = fsockopen("127.0.0.1", (int) $argv[1]); fwrite($s, "stats\r\n");
    while (($line = fgets($s)) !== false && trim($line) !== "END") echo $line;' "$memcached_port"
}
# Requests the store read from clients, and bytes it sent them, so far.
redis_stats() {  # prints "READS BYTES"
  redis-cli -p "$redis_port" info stats | tr -d '\r' |
    awk -F: '$1 == "total_reads_processed" { r = $2 } $1 == "total_net_output_bytes" { b = $2 }
      END { print r, b }'
}
memcached_counts() {  # prints "COMMANDS BYTES"
  memcached_stats | tr -d '\r' |
    awk '/^STAT (cmd_get|cmd_set|cmd_touch|delete_hits|delete_misses|incr_hits|incr_misses) / { c += $3 }
      $2 == "bytes_written" { b = $3 } END { print c + 0, b + 0 }'
}
flush_stores() {
  redis-cli -p "$redis_port" flushall >/dev/null
  php -n -r '$s = fsockopen("127.0.0.1", (int) $argv[1]); fwrite($s, "flush_all\r\n"); fgets($s);' \
    "$memcached_port"
}

# What reading the statistics itself adds to them, taken off every count below.
read -r r0 b0 < <(redis_stats)
read -r r1 b1 < <(redis_stats)
stats_reads=$((r1 - r0))
stats_bytes=$((b1 - b0))

# wrk's figures: req/s, p99 (ms).
run_wrk() {  # run_wrk PORT [PAGE]
  local log=$work/wrk.log
  timeout $((seconds + 30)) wrk -t 8 -c 8 -d "${seconds}s" --latency -s "$work/own.lua" \
    "http://127.0.0.1:$1/${2:-count.php}" >"$log" 2>&1
  rps=$(sed -nE 's/^Requests\/sec: *([0-9.]+)/\1/p' "$log")
  p99=$(awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms/, "", v) } else if (v ~ /s$/) { sub(/s/, "", v); v *= 1000 } printf "%.2f", v }' "$log")
  non2xx=$(sed -nE 's/^ *Non-2xx or 3xx responses: ([0-9]+)/\1/p' "$log")
  non2xx=${non2xx:-0}
}

# 16 clients on one cookie, 40 requests each: every request increments the one counter.
run_shared() {  # run_shared PORT: shared_rps, shared_p99, served, lost
  local port=$1 t0 took final c
  local clients=()
  t0=$(date +%s%N)
  for c in $(seq 16); do
    (
      for _ in $(seq 40); do
        curl -s -m 30 -o /dev/null -w '%{http_code} %{time_total}\n' \
          -b "PHPSESSID=sharedsession0001" "http://127.0.0.1:$port/count.php"
      done
    ) >"$work/shared-$c.log" &
    clients+=($!)
  done
  wait "${clients[@]}"
  took=$(($(date +%s%N) - t0))
  cat "$work"/shared-*.log >"$work/shared.log"
  served=$(grep -c '^200 ' "$work/shared.log")
  shared_rps=$(awk -v n=640 -v ns="$took" 'BEGIN { printf "%.0f", n / (ns / 1e9) }')
  shared_p99=$(awk '{ print $2 * 1000 }' "$work/shared.log" | sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", v[int(NR * 0.99)] }')
  final=$(($(curl -s -m 10 -b "PHPSESSID=sharedsession0001" "http://127.0.0.1:$port/count.php") - 1))
  lost=$((served - final))
}

# min / median / max of the numbers in FILE (one a line).
spread() {  # spread FILE [FORMAT]
  sort -g "$1" | awk -v f="${2:-%.2f}" '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf f " / " f " / " f, v[1], m, v[NR] }'
}
median() {  # median FILE
  sort -g "$1" | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
minimum() { sort -g "$1" | head -n 1; }
maximum() { sort -g "$1" | tail -n 1; }

handlers=(${TALLOWCASK_BENCH_HANDLERS:-tallowcask tallowcask-cache phpredis-locking phpredis memcached no-session})
export PHP_CLI_SERVER_WORKERS=16
for handler in "${handlers[@]}"; do
  args_for "$handler"
  name=server_${handler//-/_}  # not memcached_port: start_php_server sets NAME_port
  start_php_server "$name" "$docroot" "$(page_of "$handler")" php "${common[@]}" "${args[@]}" ||
    exit 1
done
port_of() {
  local var=server_${1//-/_}_port
  echo "${!var}"
}

# Round trips and bytes a request: 100 requests one after the other on one cookie, after a
# warm-up that connects every worker.
for handler in "${handlers[@]}"; do
  [ "$handler" = no-session ] && continue
  port=$(port_of "$handler")
  run_wrk "$port" >/dev/null
  flush_stores
  curl -s -m 10 -o /dev/null -b "PHPSESSID=roundtrips0001" "http://127.0.0.1:$port/count.php"
  if [ "$handler" = memcached ]; then
    read -r c0 b0 < <(memcached_counts)
  else
    read -r c0 b0 < <(redis_stats)
  fi
  for _ in $(seq 100); do
    curl -s -m 10 -o /dev/null -b "PHPSESSID=roundtrips0001" "http://127.0.0.1:$port/count.php"
  done
  if [ "$handler" = memcached ]; then
    read -r c1 b1 < <(memcached_counts)
  else
    read -r c1 b1 < <(redis_stats)
    c1=$((c1 - stats_reads))
    b1=$((b1 - stats_bytes))
  fi
  awk -v c=$((c1 - c0)) -v b=$((b1 - b0)) 'BEGIN { printf "%.2f %.0f\n", c / 100, b / 100 }' \
    >"$results/$handler.trips"
  # Redis' own command statistics over the same 100 requests (a script's commands counted too).
  if [ "$handler" != memcached ]; then
    flush_stores
    redis-cli -p "$redis_port" config resetstat >/dev/null
    for _ in $(seq 100); do
      curl -s -m 10 -o /dev/null -b "PHPSESSID=roundtrips0001" "http://127.0.0.1:$port/count.php"
    done
    redis-cli -p "$redis_port" info commandstats | tr -d '\r' |
      awk -F'[:=,]' '/^cmdstat_/ && $1 !~ /cmdstat_(info|config.*|flushall|ping)$/ {
        sub(/^cmdstat_/, "", $1); printf "%s %.2f, ", $1, $3 / 100 }' | sed 's/, $//' \
      >"$results/$handler.commands"
  fi
done

# The rounds: wrk (a session each), then one cookie, every handler in turn.
for round in $(seq "$rounds"); do
  n=${#handlers[@]}
  for i in $(seq 0 $((n - 1))); do
    handler=${handlers[$(((i + round) % n))]}
    port=$(port_of "$handler")
    flush_stores
    run_wrk "$port" "$(page_of "$handler")"
    echo "$rps" >>"$results/$handler.rps"
    echo "$p99" >>"$results/$handler.p99"
    echo "$non2xx" >>"$results/$handler.non2xx"
    if [ "$handler" = no-session ]; then
      echo "tallowcask: bench: round $round $handler: $rps req/s (p99 $p99 ms)" >&2
      continue
    fi
    flush_stores
    run_shared "$port"
    echo "$shared_rps" >>"$results/$handler.shared_rps"
    echo "$shared_p99" >>"$results/$handler.shared_p99"
    echo "$((640 - served))" >>"$results/$handler.refused"
    echo "$lost" >>"$results/$handler.lost"
    echo "tallowcask: bench: round $round $handler: $rps req/s (p99 $p99 ms); one cookie: $shared_rps req/s, $served served, $lost lost" >&2
  done
done
stop_php_servers INT $(for h in "${handlers[@]}"; do v=server_${h//-/_}_pid; echo "${!v}"; done)

# In one PHP process, ROUNDS times: µs a call, round trips and bytes the store sent a call, the
# first 2000 calls (connections and the channel coming up) not counted. Every variant takes its
# turn in each round.
in_process() {  # in_process NAME STORE CODE PHP-ARGS...
  local name=$1 store=$2 code=$3 r0 b0 r1 b1 pid deadline
  shift 3
  if [ "$store" = redis ]; then
    redis-cli -p "$redis_port" set PHPREDIS_SESSION:benchread0001 \
      "n|i:5;pad|s:1000:\"$(head -c 1000 /dev/zero | tr '\0' x)\";" >/dev/null
  fi
  : >"$work/step"
  php "${common[@]}" -d session.use_cookies=0 -d session.lazy_write=1 "$@" -r '
      session_id("benchread0001");
      $step = function () { '"$code"' };
      for ($i = 0; $i < 2000; $i++) $step();
      file_put_contents($argv[1], "go\n");
      while (trim(file_get_contents($argv[1])) !== "counted") usleep(1000);
      $n = 20000;
      $t = hrtime(true);
      for ($i = 0; $i < $n; $i++) $step();
      $us = (hrtime(true) - $t) / $n / 1000;
      file_put_contents($argv[1], "done\n");
      while (trim(file_get_contents($argv[1])) !== "counted") usleep(1000);
      printf("%.2f\n", $us);' \
    "$work/step" >>"$results/$name.us" 2>"$work/php.err" &
  pid=$!
  deadline=$((SECONDS + 120))
  until grep -q go "$work/step" 2>/dev/null || [ $SECONDS -gt $deadline ]; do sleep 0.05; done
  if [ "$store" = redis ]; then read -r r0 b0 < <(redis_stats); else read -r r0 b0 < <(memcached_counts); fi
  echo counted >"$work/step"
  until grep -q done "$work/step" 2>/dev/null || [ $SECONDS -gt $deadline ]; do sleep 0.05; done
  if [ "$store" = redis ]; then
    read -r r1 b1 < <(redis_stats)
    r1=$((r1 - stats_reads))
    b1=$((b1 - stats_bytes))
  else
    read -r r1 b1 < <(memcached_counts)
  fi
  echo counted >"$work/step"
  wait "$pid"
  awk -v r=$((r1 - r0)) -v b=$((b1 - b0)) 'BEGIN { printf "%.2f %.0f\n", r / 20000, b / 20000 }' \
    >>"$results/$name.traffic"
}
read_code='session_start(["read_and_close" => true]);'
same_code='session_start(); session_write_close();'
changed_code='session_start(); $_SESSION["n"] = ($_SESSION["n"] ?? 0) + 1; $_SESSION["pad"] = str_repeat("x", 1000); session_write_close();'
args_for phpredis-locking
phpredis_locking_args=("${args[@]}")
args_for memcached
memcached_args=("${args[@]}")
variants=(
  "read|tallowcask|redis|$read_code|tallowcask.redis_cache=0"
  "read|tallowcask, near cache|redis|$read_code|tallowcask.redis_cache=1M"
  "same|tallowcask|redis|$same_code|tallowcask.redis_cache=0"
  "same|tallowcask, near cache|redis|$same_code|tallowcask.redis_cache=1M"
  "same|phpredis-locking|redis|$same_code|"
  "same|memcached|memcached|$same_code|"
  "changed|tallowcask|redis|$changed_code|tallowcask.redis_cache=0"
  "changed|tallowcask, near cache|redis|$changed_code|tallowcask.redis_cache=1M"
  "changed|phpredis-locking|redis|$changed_code|"
  "changed|memcached|memcached|$changed_code|"
)
for round in $(seq "$rounds"); do
  for variant in "${variants[@]}"; do
    IFS='|' read -r kind who store code setting <<<"$variant"
    name="$kind-${who//[ ,]/}"
    case $who in
      tallowcask*)
        php_args=("${tallowcask_args[@]}" -d "$setting")
        [ "$kind" = read ] && php_args+=(-d tallowcask.locking=0)
        ;;
      phpredis-locking) php_args=("${phpredis_locking_args[@]}") ;;
      memcached) php_args=("${memcached_args[@]}") ;;
    esac
    in_process "$name" "$store" "$code" "${php_args[@]}"
  done
done

ratio() {  # ratio A B: median(A)/median(B) of the files
  awk -v a="$(median "$1")" -v b="$(median "$2")" 'BEGIN { printf "%.2f", a / b }'
}
# The section bench/redis_fpm.sh writes is kept as it is.
fpm_section=$(sed -n '/^## Over php-fpm behind nginx$/,$p' "$out/redis-bench.md" 2>/dev/null)
{
  echo "# Sessions in Redis: tallowcask beside the redis and memcached extensions"
  echo
  echo "\`bench/redis_sessions.sh $seconds $rounds\` on $(nproc) cores (shared with other work), $(date -u +%F):"
  echo "PHP's built-in server with 16 workers per handler, Debian's redis-server"
  echo "$(redis-server --version | sed -nE 's/.*v=([0-9.]+).*/\1/p'), memcached $(memcached -V | awk '{ print $2 }'), php8.2-redis $(php -n -d extension=igbinary.so -d extension=redis.so -r 'echo phpversion("redis");') and php8.2-memcached $(php -n -d extension=igbinary.so -d extension=msgpack.so -d extension=memcached.so -r 'echo phpversion("memcached");')"
  echo "on loopback, persistent connections, every handler's lock settings at their defaults. The"
  echo "handlers took turns in each of $rounds rounds (the order turning every round); figures are"
  echo "min / median / max over the rounds, and the ratios are of medians measured in this run."
  echo
  echo "\"round trips\" and \"bytes sent\": over 100 requests in a row on one cookie, from the"
  echo "server's own statistics (Redis' INFO \`total_reads_processed\`, one a request read from a"
  echo "client, and \`total_net_output_bytes\`; memcached's command counts and \`bytes_written\`)."
  echo "The session holds about 1 KiB. \"a session each\": wrk, 8 clients with a cookie each, $seconds s."
  echo "\"one cookie\": 16 clients × 40 requests with curl on one cookie, every request"
  echo "incrementing one counter, so \"lost\" = requests answered 200 − the final count"
  echo "(\"refused\": answered 503, the session not started); its p99 is curl's time."
  echo
  echo "| handler | round trips a request | bytes sent a request | req/s, a session each | p99 ms | req/s, one cookie | p99 ms | refused | lost |"
  echo "|---|---|---|---|---|---|---|---|---|"
  for handler in "${handlers[@]}"; do
    if [ "$handler" = no-session ]; then
      echo "| no session (the server alone) | – | – | $(spread "$results/$handler.rps" %.0f) | $(spread "$results/$handler.p99") | – | – | – | – |"
      continue
    fi
    read -r trips bytes <"$results/$handler.trips"
    echo "| $handler | $trips | $bytes | $(spread "$results/$handler.rps" %.0f) | $(spread "$results/$handler.p99") | $(spread "$results/$handler.shared_rps" %.0f) | $(spread "$results/$handler.shared_p99" %.1f) | $(spread "$results/$handler.refused" %d) | $(spread "$results/$handler.lost" %d) |"
  done
  echo
  if [ -f "$results/phpredis-locking.rps" ]; then
    echo "Against the redis extension with its locking on, tallowcask's median req/s is"
    echo "$(ratio "$results/tallowcask.rps" "$results/phpredis-locking.rps")× with a session each and $(ratio "$results/tallowcask.shared_rps" "$results/phpredis-locking.shared_rps")× on one cookie; its median p99"
    echo "$(ratio "$results/tallowcask.p99" "$results/phpredis-locking.p99")× and $(ratio "$results/tallowcask.shared_p99" "$results/phpredis-locking.shared_p99")× theirs."
    echo
  fi
  echo "Each handler's commands as Redis' command statistics count them, a request (over another"
  echo "100 in a row; a script's own commands are counted there too, which is why the round trips"
  echo "above come from the requests read):"
  echo
  for handler in "${handlers[@]}"; do
    [ -f "$results/$handler.commands" ] && echo "- $handler: $(cat "$results/$handler.commands")"
  done
  echo
  echo "In one PHP process, 20000 calls after 2000 not counted, $rounds rounds with every row taking"
  echo "its turn in each: µs a call with the whole of PHP's session calls included, round trips and"
  echo "bytes the store sent a call (Redis' INFO as above; memcached's stats). The session holds"
  echo "about 1 KiB; a lock-free read is tallowcask's with \`tallowcask.locking=0\` and"
  echo "\`session_start(['read_and_close' => true])\`; a locked cycle is \`session_start()\` to"
  echo "\`session_write_close()\`, with nothing changed (lazy_write) or a counter changed."
  echo
  echo "| call | handler | µs | round trips | bytes sent |"
  echo "|---|---|---|---|---|"
  for variant in "${variants[@]}"; do
    IFS='|' read -r kind who store code setting <<<"$variant"
    name="$kind-${who//[ ,]/}"
    case $kind in
      read) label="lock-free read" ;;
      same) label="locked cycle, nothing changed" ;;
      changed) label="locked cycle, a counter changed" ;;
    esac
    awk '{ print $1 }' "$results/$name.traffic" >"$work/trips"
    awk '{ print $2 }' "$results/$name.traffic" >"$work/bytes"
    echo "| $label | $who | $(spread "$results/$name.us") | $(spread "$work/trips") | $(spread "$work/bytes" %d) |"
  done
  echo
  if [ -f "$results/changed-phpredis-locking.us" ]; then
    echo "A locked cycle of tallowcask's against the redis extension's with its locking on, medians:"
    echo "$(ratio "$results/changed-phpredis-locking.us" "$results/changed-tallowcask.us")× as many a second with a counter changed, $(ratio "$results/same-phpredis-locking.us" "$results/same-tallowcask.us")× with nothing changed."
    echo
  fi
  echo "![req/s](redis-bench.png)"
  [ -n "$fpm_section" ] && printf '\n%s\n' "$fpm_section"
} >"$out/redis-bench.md"

for handler in "${handlers[@]}"; do
  [ -f "$results/$handler.shared_rps" ] || echo 0 >"$results/$handler.shared_rps"
  echo "$handler $(median "$results/$handler.rps") $(minimum "$results/$handler.rps") $(maximum "$results/$handler.rps") $(median "$results/$handler.shared_rps") $(minimum "$results/$handler.shared_rps") $(maximum "$results/$handler.shared_rps")"
done >"$work/chart.dat"
gnuplot <<GP
set terminal png size 1100,440
set output "$out/redis-bench.png"
set style data histograms
set style histogram errorbars gap 1 lw 1
set style fill solid 0.8 border -1
set ylabel "requests per second (median, bars min to max)"
set yrange [0:*]
set key top left
set xtics font ",9"
set title "Sessions through PHP's built-in server (16 workers), $rounds rounds: wrk $seconds s; one cookie: 640 requests"
plot "$work/chart.dat" using 2:3:4:xtic(1) title "8 clients, a session each", "" using 5:6:7 title "16 clients, one cookie"
GP
cat "$out/redis-bench.md"
