#!/usr/bin/env bash
# Sessions in Redis (or memcached) measured through PHP's built-in server, one handler at a time
# on the same machine, with persistent connections where the handler has them:
#   tallowcask       tallowcask.redis, locking on (its default)
#   phpredis-locking the redis extension's handler, redis.session.locking_enabled=1, its lock
#                    settings at their defaults
#   phpredis         the redis extension's handler at its defaults (no locking)
#   memcached        php-memcached's handler at its defaults (locking on)
# Round trips per locked request (the server's own count of client commands over 100 requests
# in a row); 8 clients with a session each under wrk for SECONDS (req/s, p99); 16 clients x 40
# requests on one cookie (every request increments one counter: updates lost = requests
# answered 200 - the final count).
#
#   bench/redis_sessions.sh [SECONDS]      (default 5; writes docs/redis-bench.md and .png)
#
# Needs redis-server, memcached, wrk, gnuplot, php8.2-redis, php8.2-memcached and the extension
# built (tools/build-php-ext.sh). Servers run on free loopback ports and are stopped at the end.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-5}
so=${TALLOWCASK_SO:-$root/build/php-ext/tallowcask.so}
[ -f "$so" ] || so=$(bash "$root/tools/build-php-ext.sh" php-config "$root/build/php-ext" | tail -n 1)
source "$root/tests/hosts/builtin-server/server_lib.sh" redis-bench
out=$root/docs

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
args_for() {  # args_for HANDLER: the php arguments into the array args
  case $1 in
    tallowcask) args=(-d "extension=$so" -d session.save_handler=tallowcask
      -d "tallowcask.redis=\"$redis_url\"") ;;
    phpredis-locking) args=(-d extension=igbinary.so -d extension=redis.so
      -d session.save_handler=redis -d "session.save_path=\"$redis_url\""
      -d redis.session.locking_enabled=1) ;;
    phpredis) args=(-d extension=igbinary.so -d extension=redis.so
      -d session.save_handler=redis -d "session.save_path=\"$redis_url\"") ;;
    memcached) args=(-d extension=igbinary.so -d extension=msgpack.so -d extension=memcached.so
      -d session.save_handler=memcached -d "session.save_path=127.0.0.1:$memcached_port"
      -d memcached.sess_persistent=1) ;;
  esac
}

# Commands the store served since the last reset.
reset_stats() {
  redis-cli -p "$redis_port" flushall >/dev/null
  redis-cli -p "$redis_port" config resetstat >/dev/null
  php -n -r '$s = fsockopen("127.0.0.1", (int) $argv[1]); fwrite($s, "flush_all\r\n"); fgets($s);' \
    "$memcached_port"
  mc_before=$(memcached_commands)
}
redis_commands() {
  redis-cli -p "$redis_port" info commandstats |
    awk -F'[=,:]' '/^cmdstat_/ && $1 !~ /cmdstat_(info|config|flushall|ping)$/ { sum += $3 } END { print sum + 0 }'
}
memcached_commands() {
  php -n -r '$s = fsockopen("127.0.0.1", (int) $argv[1]); fwrite($s, "stats\r\n");
    while (($line = fgets($s)) !== false && trim($line) !== "END") echo $line;' "$memcached_port" |
    awk '/^STAT (cmd_get|cmd_set|cmd_touch|delete_hits|delete_misses|incr_hits|incr_misses) / { sum += $3 } END { print sum + 0 }'
}

# wrk's figures: requests, non-2xx, req/s, p99 (ms).
run_wrk() {  # run_wrk PORT THREADS CONNECTIONS [wrk args...]
  local port=$1 t=$2 c=$3 log=$work/wrk.log
  shift 3
  timeout $((seconds + 30)) wrk -t "$t" -c "$c" -d "${seconds}s" --latency "$@" \
    "http://127.0.0.1:$port/count.php" >"$log" 2>&1
  requests=$(sed -nE 's/^ *([0-9]+) requests in .*/\1/p' "$log")
  non2xx=$(sed -nE 's/^ *Non-2xx or 3xx responses: ([0-9]+)/\1/p' "$log")
  non2xx=${non2xx:-0}
  rps=$(sed -nE 's/^Requests\/sec: *([0-9.]+)/\1/p' "$log")
  p99=$(awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms/, "", v) } else if (v ~ /s$/) { sub(/s/, "", v); v *= 1000 } printf "%.2f", v }' "$log")
}

rows=()
export PHP_CLI_SERVER_WORKERS=16
for handler in ${TALLOWCASK_BENCH_HANDLERS:-tallowcask phpredis-locking phpredis memcached}; do
  args_for "$handler"
  name=server_${handler//-/_}  # not memcached_port: start_php_server sets NAME_port
  start_php_server "$name" "$docroot" count.php php "${common[@]}" "${args[@]}" || exit 1
  port_var=${name}_port
  port=${!port_var}
  pid_var=${name}_pid

  # Round trips: 100 requests one after the other on one cookie, every command the server
  # received from a client counted (MONITOR for Redis, which names the commands a script runs
  # apart; stats for memcached).
  run_wrk "$port" 8 8 -s "$work/own.lua" >/dev/null  # warms every worker's connection
  reset_stats
  if [ "$handler" != memcached ]; then
    timeout 60 redis-cli -p "$redis_port" monitor >"$work/monitor.log" &
    monitor=$!
    sleep 0.2
  fi
  for _ in $(seq 100); do
    curl -s -m 10 -o /dev/null -b "PHPSESSID=roundtrips0001" "http://127.0.0.1:$port/count.php"
  done
  if [ "$handler" = memcached ]; then
    commands=$(($(memcached_commands) - mc_before))
  else
    sleep 0.2
    kill "$monitor" 2>/dev/null
    wait "$monitor" 2>/dev/null
    commands=$(grep -c '^[0-9.]* \[[0-9]* [0-9.]*:[0-9]*\]' "$work/monitor.log")
  fi
  per_request=$(awk -v c="$commands" 'BEGIN { printf "%.2f", c / 100 }')

  # 8 clients, a session each.
  reset_stats
  run_wrk "$port" 8 8 -s "$work/own.lua"
  own_rps=$rps own_p99=$p99

  # 16 clients on one cookie, 40 requests each, alternating nothing: every request increments
  # the one counter.
  reset_stats
  t0=$(date +%s%N)
  clients=()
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
  non2xx=$((640 - served))
  shared_rps=$(awk -v n=640 -v ns="$took" 'BEGIN { printf "%.0f", n / (ns / 1e9) }')
  shared_p99=$(awk '{ print $2 * 1000 }' "$work/shared.log" | sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", v[int(NR * 0.99)] }')
  final=$(($(curl -s -m 10 -b "PHPSESSID=sharedsession0001" "http://127.0.0.1:$port/count.php") - 1))
  lost=$((served - final))
  rows+=("| $handler | $per_request | $own_rps | $own_p99 | $shared_rps | $shared_p99 | $served | $non2xx | $lost |")
  echo "$handler $own_rps $shared_rps" >>"$work/chart.dat"
  echo "tallowcask: bench: $handler: $per_request round trips a request, $own_rps req/s (p99 $own_p99 ms); one cookie: $shared_rps req/s, $served served, $non2xx refused, $lost lost" >&2
  stop_php_servers INT "${!pid_var}"
done

# A lock-free read in one PHP process, session_start(['read_and_close' => true]) on a 1 KiB
# session 20000 times: from Redis (a GET each), and from the near cache.
redis-cli -p "$redis_port" set PHPREDIS_SESSION:benchread0001 \
  "n|i:5;pad|s:1000:\"$(head -c 1000 /dev/zero | tr '\0' x)\";" >/dev/null
lockfree=()
for cache in 0 1M; do
  lockfree+=("$(php "${common[@]}" -d "extension=$so" -d session.save_handler=tallowcask \
    -d "tallowcask.redis=\"$redis_url\"" -d tallowcask.locking=0 -d "tallowcask.redis_cache=$cache" \
    -d session.use_cookies=0 -r '
      session_id("benchread0001");
      for ($i = 0; $i < 2000; $i++) session_start(["read_and_close" => true]);  // the channel comes up
      $n = 20000;
      $t = hrtime(true);
      for ($i = 0; $i < $n; $i++) session_start(["read_and_close" => true]);
      printf("%.2f", (hrtime(true) - $t) / $n / 1000);')")
done

{
  echo "# Sessions in Redis: tallowcask beside the redis and memcached extensions"
  echo
  echo "\`bench/redis_sessions.sh $seconds\` on $(nproc) cores (shared with other work), $(date -u +%F):"
  echo "PHP's built-in server with 16 workers, Debian's redis-server $(redis-server --version | sed -nE 's/.*v=([0-9.]+).*/\1/p') and memcached"
  echo "on loopback, persistent connections. \"round trips\": the commands the server received from"
  echo "clients over 100 requests in a row on one cookie (Redis' MONITOR, which lists a script's"
  echo "own commands apart; memcached's stats). \"a session each\": wrk, 8 clients with a cookie"
  echo "each, $seconds s. \"one cookie\": 16 clients × 40 requests with curl on one cookie, every"
  echo "request incrementing one counter, so \"lost\" = requests answered 200 − the final count"
  echo "(\"refused\": answered 503, the session not started); p99 is curl's time. Round trips"
  echo "and lost updates are the same in every run; req/s and p99 follow whatever else the"
  echo "machine runs (in runs beside other builds on this machine they moved by up to 2× between"
  echo "runs of one handler), so compare them within one run only."
  echo
  echo "| handler | round trips a request | req/s, a session each | p99 ms | req/s, one cookie | p99 ms | answered 200 | refused | lost |"
  echo "|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
  echo
  echo "A lock-free read (\`tallowcask.locking=0\`, \`session_start(['read_and_close' => true])\` on a"
  echo "1 KiB session, 20000 times in one PHP process): ${lockfree[0]} µs from Redis (a GET each),"
  echo "${lockfree[1]} µs from the near cache (\`tallowcask.redis_cache=1M\`), the whole \`session_start()\`"
  echo "included."
  echo
  echo "![req/s](redis-bench.png)"
} >"$out/redis-bench.md"

gnuplot <<GP
set terminal png size 800,400
set output "$out/redis-bench.png"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set ylabel "requests per second"
set yrange [0:*]
set key top right
set title "Sessions through PHP's built-in server (16 workers): wrk $seconds s; one cookie: 640 requests"
plot "$work/chart.dat" using 2:xtic(1) title "8 clients, a session each", "" using 3 title "16 clients, one cookie"
GP
cat "$out/redis-bench.md"
