#!/usr/bin/env bash
# tallowcask against its peers on Debian's php8.2-fpm behind Debian's nginx: one pool of 8 static
# workers per session handler (tallowcask with its locking on; files, phpredis, memcached and an
# APCu handler written in PHP at their defaults) and the no-session page as the baseline, each
# driven by wrk at 8 and 32 connections, every connection a visitor with its own cookie and a
# 1 KiB session. Rounds are interleaved (every handler once per round, in turn), so that a
# change of the machine's load falls on all of them alike. Not run by the suites.
#
#   bench/hosts/run.sh [OUTDIR]     (default build/bench-hosts)
#
# Environment: ROUNDS (default 3), SECONDS_PER_RUN (default 10), HANDLERS (default "none
# tallowcask files redis memcached apcu"; a handler whose PHP extension or server is missing is
# left out with a note). Writes OUTDIR/results.csv (round, handler, connections, req/s, p99 ms,
# CPU ms per request of the pool's workers), OUTDIR/summary.txt (medians; lost updates of one
# cookie shared by 8 clients x 100 visits), and OUTDIR/hosts.png.
source "$(dirname "$0")/../../tools/suites/common.sh"
source "$root/tests/hosts/lib.sh"
out=${1:-$root/build/bench-hosts}
mkdir -p "$out"
out=$(cd "$out" && pwd)
rounds=${ROUNDS:-3} duration=${SECONDS_PER_RUN:-10}
handlers=(${HANDLERS:-none tallowcask files redis memcached apcu})
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/tallowcask-bench-hosts.XXXXXX")
chmod 755 "$work"
cleanup() {
  local f pid
  for f in "$work"/*.pid; do
    pid=$(cat "$f" 2>/dev/null) && [ -n "$pid" ] && kill -QUIT "$pid" 2>/dev/null
  done
  for f in "$work"/*.pid; do
    pid=$(cat "$f" 2>/dev/null) && [ -n "$pid" ] && wait_for 20 bash -c "! kill -0 $pid 2>/dev/null"
  done
  rm -rf "$work"
}
trap cleanup EXIT
user=''
[ "$(id -u)" = 0 ] && user=www-data
mkdir -p "$work/pages" "$work/files" "$work/tallowcask" "$work/nginx-tmp"
cp "$here"/*.php "$work/pages/"
[ -n "$user" ] && chown "$user:" "$work/files" "$work/tallowcask"
scan_dir=$(unpack_extension) || exit 1
has_ext() { PHP_INI_SCAN_DIR=$scan_dir php-fpm8.2 -c /etc/php/8.2/fpm/php.ini -m 2>/dev/null | grep -qix "$1"; }

# Servers the peers need, each on its own port, stopped at the end.
redis_port=$(free_port) memcached_port=$(free_port)
usable=()
for h in "${handlers[@]}"; do
  case $h in
    redis) has_ext redis && command -v redis-server >/dev/null || { echo "left out: redis (php8.2-redis, redis-server)"; continue; }
      redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no --daemonize yes \
        --pidfile "$work/redis.pid" --dir "$work" >/dev/null ;;
    memcached) has_ext memcached && command -v memcached >/dev/null || { echo "left out: memcached (php8.2-memcached, memcached)"; continue; }
      memcached -d -l 127.0.0.1 -p "$memcached_port" -m 512 -P "$work/memcached.pid" ${user:+-u nobody} ;;
    apcu) has_ext apcu || { echo "left out: apcu (php8.2-apcu)"; continue; } ;;
  esac
  usable+=("$h")
done

pool_settings() {  # pool_settings HANDLER
  case $1 in
    none | tallowcask) echo "php_admin_value[session.save_handler] = tallowcask"
      echo "php_admin_value[tallowcask.save_path] = $work/tallowcask/sessions.dump" ;;
    files) echo "php_admin_value[session.save_handler] = files"
      echo "php_admin_value[session.save_path] = $work/files" ;;
    redis) echo "php_admin_value[session.save_handler] = redis"
      echo "php_admin_value[session.save_path] = \"tcp://127.0.0.1:$redis_port\"" ;;
    memcached) echo "php_admin_value[session.save_handler] = memcached"
      echo "php_admin_value[session.save_path] = \"127.0.0.1:$memcached_port\"" ;;
    apcu) echo "php_admin_value[apc.enabled] = 1"
      echo "php_admin_value[apc.shm_size] = 256M"
      echo "php_admin_value[auto_prepend_file] = $work/pages/apcu_handler.php" ;;
  esac
}
declare -A fpm_port web_port
{
  printf '[global]\npid = %s\nerror_log = %s\ndaemonize = yes\n' "$work/fpm.pid" "$work/fpm.log"
  for h in "${usable[@]}"; do
    fpm_port[$h]=$(free_port) web_port[$h]=$(free_port)
    echo "[$h]"
    [ -n "$user" ] && printf 'user = %s\ngroup = %s\n' "$user" "$user"
    printf 'listen = 127.0.0.1:%s\nlisten.backlog = 1024\npm = static\npm.max_children = 8\n' "${fpm_port[$h]}"
    pool_settings "$h"
  done
} >"$work/fpm.conf"
{
  printf 'worker_processes 2;\npid %s;\nerror_log %s warn;\nevents { worker_connections 1024; }\nhttp {\n' \
    "$work/nginx.pid" "$work/nginx-error.log"
  printf '  access_log off;\n  keepalive_requests 1000000;\n'
  for d in client_body fastcgi proxy uwsgi scgi; do printf '  %s_temp_path %s;\n' "$d" "$work/nginx-tmp/$d"; done
  for h in "${usable[@]}"; do
    cat <<CONF
  server {
    listen 127.0.0.1:${web_port[$h]};
    root $work/pages;
    location ~ \.php\$ {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;
      fastcgi_pass 127.0.0.1:${fpm_port[$h]};
    }
  }
CONF
  done
  echo "}"
} >"$work/nginx.conf"
PHP_INI_SCAN_DIR=$scan_dir php-fpm8.2 -c /etc/php/8.2/fpm/php.ini -y "$work/fpm.conf" || exit 1
nginx -p "$work/" -c "$work/nginx.conf" -e "$work/nginx-error.log" || exit 1
page() { [ "$1" = none ] && echo plain.php || echo session.php; }
for h in "${usable[@]}"; do
  wait_for 10 curl -sS --fail --max-time 5 -o /dev/null "http://127.0.0.1:${web_port[$h]}/$(page "$h")" ||
    { echo "tallowcask: bench hosts: the $h pool does not answer; see $work/fpm.log"; exit 1; }
done

# CPU seconds (user + system) of the pool's workers so far, from /proc.
pool_cpu() {  # pool_cpu HANDLER
  local pid total=0 ticks
  for pid in $(pgrep -f "^php-fpm: pool $1( |\$)"); do
    ticks=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null) && total=$((total + ticks))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)

echo "round,handler,connections,requests_per_s,p99_ms,cpu_ms_per_request" >"$out/results.csv"
for ((round = 1; round <= rounds; round++)); do
  for c in 8 32; do
    for h in "${usable[@]}"; do
      before=$(pool_cpu "$h")
      report=$(wrk -t "$c" -c "$c" -d "${duration}s" --timeout 10s --latency -s "$here/own_cookie.lua" \
        "http://127.0.0.1:${web_port[$h]}/$(page "$h")")
      after=$(pool_cpu "$h")
      rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$report")
      p99=$(awk '$1 == "99%" {v = $2; if (v ~ /us$/) {sub(/us/, "", v); v /= 1000} else if (v ~ /ms$/) {sub(/ms/, "", v)} else if (v ~ /s$/) {sub(/s/, "", v); v *= 1000}; print v}' <<<"$report")
      requests=$(awk '/requests in/ {print $1}' <<<"$report")
      cpu=$(awk -v t=$((after - before)) -v hz="$hz" -v n="$requests" 'BEGIN {printf "%.4f", (n > 0 ? t * 1000 / hz / n : 0)}')
      echo "$round,$h,$c,$rps,$p99,$cpu" | tee -a "$out/results.csv"
    done
  done
done

# Lost updates: one cookie, 8 parallel clients x 100 visits.
lost_updates() {  # lost_updates HANDLER
  local base=http://127.0.0.1:${web_port[$1]} jar=$work/lost-$1.jar first last i c
  first=$(curl -sS --max-time 10 -c "$jar" "$base/session.php")
  for ((c = 0; c < 8; c++)); do
    (for ((i = 0; i < 100; i++)); do curl -sS --max-time 30 -b "$jar" -o /dev/null "$base/session.php"; done) &
  done
  wait
  last=$(curl -sS --max-time 10 -b "$jar" "$base/session.php")
  echo $((first + 800 + 1 - last))
}
{
  echo "medians over $rounds rounds of ${duration} s (req/s, p99 ms, CPU ms per request):"
  for c in 8 32; do
    for h in "${usable[@]}"; do
      awk -F, -v h="$h" -v c="$c" '$2 == h && $3 == c {print $4, $5, $6}' "$out/results.csv" |
        sort -n | awk -v h="$h" -v c="$c" '{r[NR] = $1; p[NR] = $2; u[NR] = $3}
          END {m = int((NR + 1) / 2); printf "  %-10s %2d connections: %9.0f req/s  p99 %7.2f ms  cpu %.3f ms\n", h, c, r[m], p[m], u[m]}'
    done
  done
  echo "lost updates of one cookie, 8 clients x 100 visits:"
  for h in "${usable[@]}"; do [ "$h" = none ] || echo "  $h: $(lost_updates "$h")"; done
} | tee "$out/summary.txt"

# A chart: median req/s and p99 per handler, at each connection count.
for c in 8 32; do
  for h in "${usable[@]}"; do
    awk -F, -v h="$h" -v c="$c" '$2 == h && $3 == c {print $4, $5}' "$out/results.csv" | sort -n |
      awk -v h="$h" '{r[NR] = $1; p[NR] = $2} END {m = int((NR + 1) / 2); print h, r[m], p[m]}'
  done >"$work/median-$c.dat"
done
gnuplot <<PLOT
set terminal pngcairo size 1200,500 noenhanced
set output "$out/hosts.png"
set multiplot layout 1,2 title "php-fpm 8 workers + nginx, wrk, own cookies, 1 KiB sessions (medians of $rounds rounds)"
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set xtics rotate by -30
set key top left
set yrange [0:*]
set title "requests per second"
plot "$work/median-8.dat" using 2:xtic(1) title "8 connections", "$work/median-32.dat" using 2 title "32 connections"
set title "p99 latency (ms)"
plot "$work/median-8.dat" using 3:xtic(1) title "8 connections", "$work/median-32.dat" using 3 title "32 connections"
unset multiplot
PLOT
echo "wrote $out/results.csv, $out/summary.txt, $out/hosts.png"
