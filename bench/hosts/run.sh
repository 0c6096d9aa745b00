#!/usr/bin/env bash
# tallowcask against its peers on Debian's own multi-process PHP hosts: php8.2-fpm (8 static
# workers per pool) behind Debian's nginx, and Apache prefork (8 children) with
# libapache2-mod-php8.2. Each session handler gets its own pool or virtual host: tallowcask with
# its locking on and a save path (journal, fsync=everysec); files, phpredis, memcached and an
# APCu handler written in PHP at their defaults; the no-session page as the baseline; and
# tallowcask and the baseline once more with their workers replaced every 50 requests
# (pm.max_requests, MaxConnectionsPerChild with keep-alive off). wrk drives each at 8 and 32
# connections, every connection a visitor with its own cookie and a 1 KiB session. Rounds are
# interleaved (every handler once per round, in turn), so that a change of the machine's load
# falls on all of them alike. Then, on php-fpm: updates lost on one cookie shared by 8 clients
# x 100 visits (each handler), the memory 100,000 sessions of 1 KiB take in tallowcask's store
# and in redis-server, and a new worker's first answer with those 100,000 stored. Not run by the
# suites.
#
#   bench/hosts/run.sh [OUTDIR]     (default build/bench-hosts)
#
# Environment: ROUNDS (default 5), SECONDS_PER_RUN (default 8), HOSTS (default "fpm prefork"),
# HANDLERS (default "none tallowcask files redis memcached apcu tallowcask-recycled
# none-recycled"; a handler whose PHP extension or server is missing is left out with a note),
# SESSIONS (default 100000), ONCE (default 1; 0 leaves out the memory and first answers).
# Handlers of sessions in Redis (bench/redis_fpm.sh runs them): tallowcask-redis(-cache),
# phpredis-locking, phpredis-persistent, memcached-persistent. Writes OUTDIR/results.csv (round,
# host, handler, connections, req/s, p99 ms, CPU ms per request of the host's workers, failed
# requests, CPU ms per request of the handler's redis-server or memcached), OUTDIR/lost.csv, OUTDIR/once.csv (memory, first answers), OUTDIR/summary.txt (bench/hosts/summary.py: each
# figure's min/median/max over the rounds and the goals as ratios taken within a round) and
# OUTDIR/hosts.png.
source "$(dirname "$0")/../../tools/suites/common.sh"
source "$root/tests/hosts/lib.sh"
out=${1:-$root/build/bench-hosts}
mkdir -p "$out"
out=$(cd "$out" && pwd)
rounds=${ROUNDS:-5} duration=${SECONDS_PER_RUN:-8} sessions=${SESSIONS:-100000}
hosts=(${HOSTS:-fpm prefork})
handlers=(${HANDLERS:-none tallowcask files redis memcached apcu tallowcask-recycled none-recycled})
here=$(cd "$(dirname "$0")" && pwd)
apache=$(command -v apache2 || echo /usr/sbin/apache2)
modules=/usr/lib/apache2/modules

# The scratch folder is outside the checkout: the workers' user must be able to reach it.
work=$(mktemp -d "${TMPDIR:-/tmp}/tallowcask-bench-hosts.XXXXXX")
chmod 755 "$work"
# Every server the run started is stopped by SIGTERM, which php-fpm, nginx, Apache, redis-server
# and memcached all take as "stop now" (Apache and memcached ignore SIGQUIT).
cleanup() {
  local f pid
  for f in "$work"/*.pid; do
    pid=$(cat "$f" 2>/dev/null) && [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null
  done
  for f in "$work"/*.pid; do
    pid=$(cat "$f" 2>/dev/null) && [ -n "$pid" ] && wait_for 20 bash -c "! kill -0 $pid 2>/dev/null"
  done
  cp "$work"/*.log "$out/" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
user=''
[ "$(id -u)" = 0 ] && user=www-data
as_user() { if [ -n "$user" ]; then runuser -u "$user" -- "$@"; else "$@"; fi; }
mkdir -p "$work/pages" "$work/nginx-tmp" "$work/run"
cp "$here"/*.php "$work/pages/"
scan_dir=$(unpack_extension) || exit 1
has_ext() { PHP_INI_SCAN_DIR=$scan_dir php-fpm8.2 -c /etc/php/8.2/fpm/php.ini -m 2>/dev/null | grep -qix "$1"; }

# A folder of its own for every host and handler that keeps files, owned by the workers' user.
folder() {  # folder HOST HANDLER
  local d=$work/data/$1-$2
  if [ ! -d "$d" ]; then
    mkdir -p "$d" && chmod 700 "$d"
    [ -n "$user" ] && chown "$user:" "$d"
  fi
  echo "$d"
}

# Servers the peers need, each on its own port, stopped at the end.
redis_port=$(free_port) memcached_port=$(free_port)
usable=() started=' '
start_server() {  # start_server redis|memcached: once, however many handlers use it
  [[ $started == *" $1 "* ]] && return 0
  case $1 in
    redis) command -v redis-server >/dev/null || return 1
      redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no --daemonize yes \
        --pidfile "$work/redis.pid" --dir "$work" >/dev/null || return 1 ;;
    memcached) command -v memcached >/dev/null || return 1
      # Its own pid file would be written as nobody, beside a file renamed into place: the pid
      # is looked up by its port instead.
      memcached -d -l 127.0.0.1 -p "$memcached_port" -m 512 ${user:+-u nobody} &&
        wait_for 10 pgrep -f "^memcached -d -l 127.0.0.1 -p $memcached_port " &&
        pgrep -f "^memcached -d -l 127.0.0.1 -p $memcached_port " >"$work/memcached.pid" || return 1 ;;
  esac
  started+="$1 "
}
for h in "${handlers[@]}"; do
  case $h in
    redis | phpredis-*) has_ext redis && start_server redis || { echo "left out: $h (php8.2-redis, redis-server)"; continue; } ;;
    tallowcask-redis*) start_server redis || { echo "left out: $h (redis-server)"; continue; } ;;
    memcached*) has_ext memcached && start_server memcached || { echo "left out: $h (php8.2-memcached, memcached)"; continue; } ;;
    apcu) has_ext apcu || { echo "left out: apcu (php8.2-apcu)"; continue; } ;;
  esac
  usable+=("$h")
done
recycled() { [ "${1%-recycled}" != "$1" ]; }

# The settings of HANDLER as NAME VALUE lines (php_admin_value in a pool or a virtual host).
handler_settings() {  # handler_settings HOST HANDLER
  case ${2%-recycled} in
    none | tallowcask) echo "session.save_handler tallowcask"
      echo "tallowcask.save_path $(folder "$1" "$2")/sessions.dump" ;;
    files) echo "session.save_handler files"
      echo "session.save_path $(folder "$1" "$2")" ;;
    redis) echo "session.save_handler redis"
      echo "session.save_path \"tcp://127.0.0.1:$redis_port\"" ;;
    memcached) echo "session.save_handler memcached"
      echo "session.save_path \"127.0.0.1:$memcached_port\"" ;;
    # Sessions in Redis (bench/redis_fpm.sh), every handler with a persistent connection and its
    # lock settings at their defaults (phpredis' locking turned on).
    tallowcask-redis) echo "session.save_handler tallowcask"
      echo "tallowcask.redis \"tcp://127.0.0.1:$redis_port?persistent=1\"" ;;
    tallowcask-redis-cache) echo "session.save_handler tallowcask"
      echo "tallowcask.redis \"tcp://127.0.0.1:$redis_port?persistent=1\""
      echo "tallowcask.redis_cache 1M" ;;
    phpredis-locking | phpredis-persistent) echo "session.save_handler redis"
      echo "session.save_path \"tcp://127.0.0.1:$redis_port?persistent=1\""
      if [ "$2" = phpredis-locking ]; then echo "redis.session.locking_enabled 1"; fi ;;
    memcached-persistent) echo "session.save_handler memcached"
      echo "session.save_path \"127.0.0.1:$memcached_port\""
      echo "memcached.sess_persistent 1" ;;
    apcu) echo "apc.enabled 1"
      echo "auto_prepend_file $work/pages/apcu_handler.php" ;;
  esac
}

declare -A url
has_host() { [[ " ${hosts[*]} " == *" $1 "* ]]; }
page() { case $1 in none | none-recycled | new-worker-none) echo plain.php ;; *) echo session.php ;; esac; }

# --- php-fpm behind nginx: a pool and a server of nginx per handler, and two more pools on the
# store the first answers are measured on (one worker replaced after every request, and one
# never replaced) ---
fpm_pool() {  # fpm_pool NAME PORT MAX_CHILDREN MAX_REQUESTS SETTINGS
  printf '[%s]\n' "$1"
  [ -n "$user" ] && printf 'user = %s\ngroup = %s\n' "$user" "$user"
  printf 'listen = 127.0.0.1:%s\nlisten.backlog = 1024\npm = static\npm.max_children = %s\npm.max_requests = %s\n' \
    "$2" "$3" "$4"
  awk '{name = $1; sub(/^[^ ]+ /, ""); printf "php_admin_value[%s] = %s\n", name, $0}' <<<"$5"
}
if has_host fpm; then
  declare -A fpm_port
  once=$(folder fpm once)/sessions.dump
  {
    printf '[global]\npid = %s\nerror_log = %s\ndaemonize = yes\n' "$work/fpm.pid" "$work/fpm.log"
    for h in "${usable[@]}"; do
      fpm_port[$h]=$(free_port)
      fpm_pool "$h" "${fpm_port[$h]}" 8 "$(recycled "$h" && echo 50 || echo 0)" "$(handler_settings fpm "$h")"
    done
    for h in new-worker same-worker new-worker-none; do
      fpm_port[$h]=$(free_port)
      fpm_pool "$h" "${fpm_port[$h]}" 1 "$([ "$h" = same-worker ] && echo 0 || echo 1)" \
        "session.save_handler tallowcask
tallowcask.save_path $once"
    done
  } >"$work/fpm.conf"
  {
    printf 'worker_processes 2;\npid %s;\nerror_log %s warn;\nevents { worker_connections 4096; }\nhttp {\n' \
      "$work/nginx.pid" "$work/nginx-error.log"
    printf '  access_log off;\n  keepalive_requests 1000000;\n'
    for d in client_body fastcgi proxy uwsgi scgi; do printf '  %s_temp_path %s;\n' "$d" "$work/nginx-tmp/$d"; done
    for h in "${usable[@]}" new-worker same-worker new-worker-none; do
      port=$(free_port)
      url[fpm/$h]=http://127.0.0.1:$port/$(page "$h")
      cat <<CONF
  server {
    listen 127.0.0.1:$port;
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
fi

# --- Apache prefork: one server of 8 children with a virtual host per handler, and one whose
# children are replaced every 50 connections for the recycled handlers ---
apache_server() {  # apache_server NAME MAX_CONNECTIONS_PER_CHILD HANDLER...
  local name=$1 max=$2 h port
  shift 2
  mkdir -p "$work/$name-run"
  {
    cat <<CONF
ServerRoot "$work"
ServerName 127.0.0.1
PidFile $work/$name.pid
DefaultRuntimeDir $work/$name-run
Mutex file:$work/$name-run default
ErrorLog $work/$name-error.log
LogLevel warn
LoadModule mpm_prefork_module $modules/mod_mpm_prefork.so
LoadModule authz_core_module $modules/mod_authz_core.so
LoadModule mime_module $modules/mod_mime.so
LoadModule php_module $modules/libphp8.2.so
$([ -n "$user" ] && printf 'User %s\nGroup %s\n' "$user" "$(id -gn "$user")")
StartServers 8
MinSpareServers 8
MaxSpareServers 8
ServerLimit 8
MaxRequestWorkers 8
MaxConnectionsPerChild $max
ListenBacklog 1024
KeepAlive Off
TypesConfig /etc/mime.types
PHPIniDir /etc/php/8.2/apache2
DocumentRoot $work/pages
<Directory $work/pages>
  Require all granted
</Directory>
<FilesMatch "\.php\$">
  SetHandler application/x-httpd-php
</FilesMatch>
CONF
    for h in "$@"; do
      port=$(free_port)
      url[prefork/$h]=http://127.0.0.1:$port/$(page "$h")
      echo "Listen 127.0.0.1:$port"
      echo "<VirtualHost 127.0.0.1:$port>"
      handler_settings prefork "$h" | sed 's/^/  php_admin_value /'
      echo "</VirtualHost>"
    done
  } >"$work/$name.conf"
  env PHP_INI_SCAN_DIR="$scan_dir" "$apache" -f "$work/$name.conf" -k start || exit 1
  wait_for 10 test -s "$work/$name.pid" || { echo "tallowcask: bench hosts: Apache $name did not start; see $work/$name-error.log"; exit 1; }
}
declare -A apache_of
if has_host prefork; then
  if [ ! -f "$modules/libphp8.2.so" ] || [ ! -f "$modules/mod_mpm_prefork.so" ]; then
    echo "tallowcask: bench hosts: Apache or its PHP module is missing: install apache2 and libapache2-mod-php8.2"
    exit 1
  fi
  plain=() again=()
  for h in "${usable[@]}"; do
    if recycled "$h"; then again+=("$h") apache_of[$h]=prefork-recycled; else plain+=("$h") apache_of[$h]=prefork; fi
  done
  [ "${#plain[@]}" -gt 0 ] && apache_server prefork 0 "${plain[@]}"
  [ "${#again[@]}" -gt 0 ] && apache_server prefork-recycled 50 "${again[@]}"
fi

for key in "${!url[@]}"; do
  wait_for 10 curl -sS --fail --max-time 5 -o /dev/null "${url[$key]}" ||
    { echo "tallowcask: bench hosts: $key does not answer; see the logs in $out"; exit 1; }
done

# CPU ticks (user + system) so far of the processes that serve HANDLER on HOST, from /proc: the
# pool's workers, or the Apache server's children (the other virtual hosts are idle meanwhile).
workers() {  # workers HOST HANDLER
  if [ "$1" = fpm ]; then
    pgrep -f "^php-fpm: pool $2( |\$)"
  else
    pgrep -P "$(cat "$work/${apache_of[$2]}.pid")"
  fi
}
cpu_ticks() {  # cpu_ticks HOST HANDLER
  local pid total=0 ticks
  for pid in $(workers "$@"); do
    ticks=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null) && total=$((total + ticks))
  done
  echo "$total"
}
# CPU ticks so far of the server HANDLER keeps its sessions in (redis-server, memcached); empty
# for a handler without one.
store_ticks() {  # store_ticks HANDLER
  local pid
  case $1 in
    redis | phpredis-* | tallowcask-redis*) pid=$(cat "$work/redis.pid" 2>/dev/null) ;;
    memcached*) pid=$(cat "$work/memcached.pid" 2>/dev/null) ;;
    *) return 0 ;;
  esac
  [ -n "$pid" ] && awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null
}
hz=$(getconf CLK_TCK)
to_ms() { awk '{v = $1; if (v ~ /us$/) {sub(/us/, "", v); v /= 1000} else if (v ~ /ms$/) {sub(/ms/, "", v)} else if (v ~ /s$/) {sub(/s/, "", v); v *= 1000}; print v}'; }

echo "round,host,handler,connections,requests_per_s,p99_ms,cpu_ms_per_request,failed,store_cpu_ms_per_request" >"$out/results.csv"
for ((round = 1; round <= rounds; round++)); do
  for host in "${hosts[@]}"; do
    for c in 8 32; do
      for h in "${usable[@]}"; do
        before=$(cpu_ticks "$host" "$h") store_before=$(store_ticks "$h")
        report=$(wrk -t "$c" -c "$c" -d "${duration}s" --timeout 10s --latency -s "$here/own_cookie.lua" \
          "${url[$host/$h]}")
        after=$(cpu_ticks "$host" "$h") store_after=$(store_ticks "$h")
        rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$report")
        p99=$(awk '$1 == "99%" {print $2}' <<<"$report" | to_ms)
        requests=$(awk '/requests in/ {print $1}' <<<"$report")
        failed=$(awk '/Non-2xx/ {n += $NF} /Socket errors/ {gsub(/,/, ""); n += $4 + $6 + $8 + $10} END {print n + 0}' <<<"$report")
        # A recycled worker takes its CPU time with it: no figure there.
        cpu=$(recycled "$h" && echo "" || awk -v t=$((after - before)) -v hz="$hz" -v n="$requests" \
          'BEGIN {printf "%.4f", (n > 0 ? t * 1000 / hz / n : 0)}')
        store_cpu=''
        [ -n "$store_before" ] && [ -n "$store_after" ] && store_cpu=$(awk -v t=$((store_after - store_before)) \
          -v hz="$hz" -v n="$requests" 'BEGIN {printf "%.4f", (n > 0 ? t * 1000 / hz / n : 0)}')
        echo "$round,$host,$h,$c,$rps,$p99,$cpu,$failed,$store_cpu" | tee -a "$out/results.csv"
      done
    done
  done
done

# Lost updates: one cookie, 8 parallel clients x 100 visits; the page answers the count.
echo "host,handler,lost" >"$out/lost.csv"
for host in "${hosts[@]}"; do
  for h in "${usable[@]}"; do
    [ "${h%-recycled}" = none ] && continue
    jar=$work/lost-$host-$h.jar
    first=$(curl -sS --max-time 10 -c "$jar" "${url[$host/$h]}")
    for ((c = 0; c < 8; c++)); do
      (for ((i = 0; i < 100; i++)); do curl -sS --max-time 30 -b "$jar" -o /dev/null "${url[$host/$h]}"; done) &
    done
    wait
    last=$(curl -sS --max-time 10 -b "$jar" "${url[$host/$h]}")
    echo "$host,$h,$((first + 800 + 1 - last))" | tee -a "$out/lost.csv"
  done
done

# Once, on php-fpm: SESSIONS sessions of 1 KiB stored by a PHP job as the workers' user (the
# store is the one every process on that save path maps; redis: the benchmark's own server,
# empty before), the memory they take, then a new worker's first answer on that store.
echo "figure,value" >"$out/once.csv"
if has_host fpm && [ "${ONCE:-1}" = 1 ]; then
  fill() { as_user env PHP_INI_SCAN_DIR="$scan_dir" php -c /etc/php/8.2/cli/php.ini "$@" "$work/pages/fill.php" "$sessions"; }
  rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
  t0=$(date +%s%N)
  id=$(fill -d session.save_handler=tallowcask -d tallowcask.save_path="$once") || exit 1
  echo "tallowcask_fill_s,$(awk -v t=$(($(date +%s%N) - t0)) 'BEGIN {printf "%.2f", t / 1e9}')" >>"$out/once.csv"
  # The store is a file every process maps: what it takes in memory is its pages in memory.
  echo "tallowcask_store_resident_bytes,$(fincore -b -n -o RES "$once.store" | awk '{print $1}')" >>"$out/once.csv"
  echo "tallowcask_store_file_bytes,$(stat -c %s "$once.store")" >>"$out/once.csv"
  if [[ " ${usable[*]} " == *" redis "* ]]; then
    # A server of its own, empty before.
    port=$(free_port)
    redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no --daemonize yes \
      --pidfile "$work/redis-memory.pid" --dir "$work" >/dev/null
    wait_for 10 test -s "$work/redis-memory.pid"
    wait_for 10 redis-cli -p "$port" ping
    echo "redis_empty_rss_bytes,$(($(rss_kib "$(cat "$work/redis-memory.pid")") * 1024))" >>"$out/once.csv"
    fill -d session.save_handler=redis -d session.save_path="tcp://127.0.0.1:$port" >/dev/null || exit 1
    echo "redis_rss_bytes,$(($(rss_kib "$(cat "$work/redis-memory.pid")") * 1024))" >>"$out/once.csv"
    echo "redis_keys,$(redis-cli -p "$port" dbsize)" >>"$out/once.csv"
  fi
  # First answers: the pool new-worker replaces its one worker after every request, so each
  # visit (sent once the new worker is there) is a new process's first; same-worker's worker
  # answers them all. Both visit the last stored session, on the store holding SESSIONS;
  # new-worker-none's new workers answer the no-session page (what a new process costs the host
  # without a session).
  first_answers() {  # first_answers POOL N
    local i pid old=''
    for ((i = 0; i < $2; i++)); do
      if [ "$1" != same-worker ]; then
        wait_for 10 bash -c "p=\$(pgrep -n -f '^php-fpm: pool $1( |\$)'); [ -n \"\$p\" ] && [ \"\$p\" != '$old' ]"
        old=$(pgrep -n -f "^php-fpm: pool $1( |\$)")
      fi
      curl -sS --fail --max-time 10 -o /dev/null -w '%{time_total}\n' -b "PHPSESSID=$id" "${url[fpm/$1]}"
    done
  }
  for pool in same-worker new-worker new-worker-none; do
    first_answers "$pool" 40 | awk -v p="$pool" '{printf "first_answer_ms_%s,%.3f\n", p, $1 * 1000}' >>"$out/once.csv"
  done
fi

python3 "$here/summary.py" "$out" | tee "$out/summary.txt"

bash "$here/chart.sh" "$out"
echo "wrote $out/results.csv, $out/lost.csv, $out/once.csv, $out/summary.txt, $out/hosts.png"
