#!/usr/bin/env bash
# Redis as the sessions' shared home, end to end with the real things on loopback: Debian's
# redis-server on a free port with a configuration of its own, two PHP built-in servers with the
# extension (two machines, each with its own save path) on that one Redis, and a third with the
# redis extension's own session handler beside them:
#   - a visitor alternating between the two machines counts exactly;
#   - one cookie from 16 parallel clients across both loses nothing;
#   - the redis extension reads what tallowcask wrote, and the other way round;
#   - the redis extension with its locking on, beside tallowcask on one cookie, loses nothing;
#   - a request that holds its session past the lock's lease keeps it (the lease is renewed);
#   - a reader with the near cache serves a current copy without asking Redis, and drops it
#     when another machine changes the session;
#   - read_and_close takes no lock, with locking on: served while another request holds it;
#   - a machine whose near cache offers Redis the bytes it knows (locking on) still reads every
#     change the redis extension and the other machines make;
#   - Redis stopped (SIGSTOP) and then killed mid-run: requests fail fast with one clear warning,
#     and recover by themselves once it is back.
#
#   tests/hosts/builtin-server/redis_server_test.sh EXTENSION_SO
#
# Prints "PASS name" / "FAIL name" per check and "redis test done" at the end.
set -uo pipefail
so=$1
source "$(dirname "$0")/server_lib.sh" redis

docroot=$work/www
mkdir -p "$docroot"
# The counter: one more on every visit; a session that cannot start answers 503 and "failed".
cat >"$docroot/count.php" <<'PHP'
<?php
if (!session_start()) {
  http_response_code(503);
  echo "failed";
  exit;
}
$_SESSION['n'] = ($_SESSION['n'] ?? 0) + 1;
echo $_SESSION['n'];
PHP

# The same, after holding the session for longer than the lock's lease (5 s below).
cat >"$docroot/slow.php" <<'PHP'
<?php
if (!session_start()) {
  http_response_code(503);
  echo "failed";
  exit;
}
$_SESSION['n'] = ($_SESSION['n'] ?? 0) + 1;
usleep(6500000);
echo $_SESSION['n'];
PHP

# What the session holds, read without a lock and without writing.
cat >"$docroot/peek.php" <<'PHP'
<?php
if (!session_start(['read_and_close' => true])) {
  http_response_code(503);
  echo "failed";
  exit;
}
echo $_SESSION['n'] ?? 0;
PHP

redis_port=$(free_port)
redis_pid=
start_redis() {
  redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no \
    --dir "$work" --daemonize no --logfile "$work/redis.log" &
  redis_pid=$!
  server_pids+=("$redis_pid")
  for _ in $(seq 100); do
    [ "$(redis-cli -p "$redis_port" ping 2>/dev/null)" = PONG ] && return 0
    sleep 0.1
  done
  echo "FAIL redis-server did not answer on port $redis_port within 10 s: $(tail -n 5 "$work/redis.log")"
  return 1
}
start_redis || { echo "redis test done"; exit 1; }

url="tcp://127.0.0.1:$redis_port?timeout=0.5&read_timeout=0.5"
common=(-n -d display_errors=0 -d log_errors=1 -d session.use_strict_mode=0
  -d session.cache_limiter= -d session.gc_maxlifetime=600)
# The setting is quoted: in an ini value a bare "&" is an operator.
tallowcask=(-d "extension=$so" -d session.save_handler=tallowcask -d "tallowcask.redis=\"$url\""
  -d tallowcask.lock_wait=20000 -d tallowcask.redis_lock_lease=5000)
export PHP_CLI_SERVER_WORKERS=4
start_php_server a "$docroot" count.php php "${common[@]}" "${tallowcask[@]}" \
  -d "tallowcask.save_path=$work/a.dump" || exit 1
start_php_server b "$docroot" count.php php "${common[@]}" "${tallowcask[@]}" \
  -d "tallowcask.save_path=$work/b.dump" || exit 1
phpredis=(-d extension=igbinary.so -d extension=redis.so -d session.save_handler=redis
  -d "session.save_path=\"$url\"" -d redis.session.locking_enabled=1 -d redis.session.lock_retries=-1
  -d redis.session.lock_wait_time=2000 -d redis.session.lock_expire=30)
start_php_server phpredis "$docroot" count.php php "${common[@]}" "${phpredis[@]}" || exit 1
# A third machine with the near cache and locking on: its locked reads offer the bytes it knows.
start_php_server c "$docroot" count.php php "${common[@]}" "${tallowcask[@]}" \
  -d "tallowcask.save_path=$work/c.dump" -d tallowcask.redis_cache=1M || exit 1
# A reader with the near cache: locking off, one worker, so that every peek meets one cache.
PHP_CLI_SERVER_WORKERS=1 start_php_server reader "$docroot" peek.php php "${common[@]}" \
  "${tallowcask[@]}" -d tallowcask.locking=0 -d tallowcask.redis_cache=1M || exit 1
redis-cli -p "$redis_port" flushall >/dev/null

count() {  # count PORT CLIENT: the counter that client sees on its next visit
  client_curl "$2" "http://127.0.0.1:$1/count.php"
}
cookie_of() {  # cookie_of CLIENT
  awk '$6 == "PHPSESSID" { print $7 }' "$work/$1.jar"
}

# --- one visitor, two machines -------------------------------------------------------------
seen=
for i in $(seq 20); do
  if [ $((i % 2)) = 1 ]; then port=$a_port; else port=$b_port; fi
  seen="$seen $(count "$port" visitor)"
done
check "a visitor alternating between two machines counts exactly" \
  " $(seq -s ' ' 20)" "$seen"
id=$(cookie_of visitor)
check "the session is the redis extension's key with the lifetime as TTL" "yes" \
  "$([ "$(redis-cli -p "$redis_port" ttl "PHPREDIS_SESSION:$id")" -gt 590 ] && echo yes)"
check "no lock is left behind" "0" "$(redis-cli -p "$redis_port" exists "PHPREDIS_SESSION:${id}_LOCK")"

# --- the near cache: a current copy is read with no round trip; a change shows at once ------
gets() {
  redis-cli -p "$redis_port" info commandstats | sed -nE 's/^cmdstat_get:calls=([0-9]+),.*/\1/p'
}
peek() {
  curl -s -m 10 -b "PHPSESSID=$id" "http://127.0.0.1:$reader_port/peek.php"
}
for _ in $(seq 50); do  # until the reader's channel is up and the copy kept
  peek >/dev/null
  before=$(gets)
  [ "$(peek)" = 20 ] && [ "$(gets)" = "$before" ] && break
  sleep 0.1
done
before=$(gets)
seen=$(for _ in $(seq 10); do peek; echo; done | sort -u | tr '\n' ' ')
check "the near cache serves a current copy" "20 " "$seen"
check "the near cache serves it without asking Redis" "$before" "$(gets)"
count "$a_port" visitor >/dev/null  # 21, written on another machine
for _ in $(seq 50); do
  [ "$(peek)" = 21 ] && break
  sleep 0.02
done
check "the near cache drops a copy another machine changed" "21" "$(peek)"

# --- read_and_close takes no lock, with locking on ------------------------------------------
evals() {
  redis-cli -p "$redis_port" info commandstats |
    awk -F'[:=,]' '$1 ~ /^cmdstat_eval/ { n += $3 } END { print n + 0 }'
}
redis-cli -p "$redis_port" set "PHPREDIS_SESSION:${id}_LOCK" someoneelse px 20000 >/dev/null
before=$(evals)
start=$(date +%s%N)
seen=$(curl -s -m 10 -b "PHPSESSID=$id" "http://127.0.0.1:$a_port/peek.php")
took=$((($(date +%s%N) - start) / 1000000))
check "read_and_close is served while another request holds the lock" "21" "$seen"
check "read_and_close does not wait for the lock" "yes" "$([ "$took" -lt 2000 ] && echo yes)"
check "read_and_close sends no lock script" "$before" "$(evals)"
check "read_and_close leaves the other request's lock as it was" "someoneelse" \
  "$(redis-cli -p "$redis_port" get "PHPREDIS_SESSION:${id}_LOCK")"
redis-cli -p "$redis_port" del "PHPREDIS_SESSION:${id}_LOCK" >/dev/null

# --- the near cache under the lock: never stale ----------------------------------------------
seen="$(count "$c_port" visitor) $(count "$c_port" visitor) $(count "$phpredis_port" visitor)"
seen="$seen $(count "$c_port" visitor) $(count "$a_port" visitor) $(count "$c_port" visitor)"
check "a machine offering the bytes it knows reads every other handler's change" \
  "22 23 24 25 26 27" "$seen"

# --- one cookie, 16 parallel clients, both machines ----------------------------------------
# Each client sends the visitor's cookie 10 times, alternating machines: 160 visits more.
hammer() {  # hammer CLIENTS VISITS PORT... : every client's visits spread over the ports
  local clients=$1 visits=$2 c v ports
  shift 2
  ports=("$@")
  for c in $(seq "$clients"); do
    (
      for v in $(seq "$visits"); do
        port=${ports[$(((c + v) % ${#ports[@]}))]}
        curl -s -m 30 -b "PHPSESSID=$id" -o /dev/null -w '%{http_code}\n' \
          "http://127.0.0.1:$port/count.php"
      done
    ) >"$work/hammer-$c.codes" &
  done
  wait
  cat "$work"/hammer-*.codes | sort | uniq -c | awk '{ printf "%s:%s ", $2, $1 }'
  rm -f "$work"/hammer-*.codes
}
codes=$(hammer 16 10 "$a_port" "$b_port")
check "16 parallel clients on one cookie across two machines: every request served" "200:160 " "$codes"
check "16 parallel clients on one cookie across two machines lose nothing" "188" "$(count "$a_port" visitor)"

# --- the redis extension and tallowcask read each other's sessions -------------------------
check "the redis extension reads what tallowcask wrote" "189" "$(count "$phpredis_port" visitor)"
check "tallowcask reads what the redis extension wrote" "190" "$(count "$b_port" visitor)"
codes=$(hammer 16 10 "$a_port" "$phpredis_port" "$b_port" "$c_port")
check "the redis extension (locking on) beside tallowcask on one cookie: every request served" \
  "200:160 " "$codes"
check "the redis extension (locking on) beside tallowcask on one cookie loses nothing" "351" \
  "$(count "$a_port" visitor)"

# --- a request that holds the session past the lease keeps it: the lease is renewed ---------
client_curl visitor -m 30 "http://127.0.0.1:$a_port/slow.php" >"$work/slow.out" &
slow=$!
# Once the slow request holds the lock, one more visit on the other machine waits for it.
for _ in $(seq 100); do
  [ "$(redis-cli -p "$redis_port" exists "PHPREDIS_SESSION:${id}_LOCK")" = 1 ] && break
  sleep 0.05
done
fast=$(client_curl visitor -m 30 "http://127.0.0.1:$b_port/count.php")
wait "$slow"
check "a request holding the session past the lock's lease keeps it (renewed)" "352 353" \
  "$(cat "$work/slow.out") $fast"

# --- Redis hung, then killed, then back ----------------------------------------------------
before=$(wc -l <"$work/a.err")
kill -STOP "$redis_pid"
start=$(date +%s%N)
answer=$(count "$a_port" visitor)
took=$((($(date +%s%N) - start) / 1000000))
check "a hung Redis fails the request" "failed" "$answer"
check "a hung Redis fails the request within its timeout" "yes" "$([ "$took" -lt 3000 ] && echo yes)"
check "a hung Redis is reported once, naming the server and the cause" "1" \
  "$(tail -n +"$((before + 1))" "$work/a.err" | grep -c "tallowcask: Redis at 127.0.0.1:$redis_port: no answer within read_timeout")"
kill -CONT "$redis_pid"
# The lock taken for the request that gave up is given back by its worker's next read, or ends
# with its lease (5 s): within 10 s at most the session is served again.
for _ in $(seq 100); do
  answer=$(count "$b_port" visitor)
  [ "$answer" != failed ] && break
  sleep 0.1
done
check "once Redis answers again, the session goes on where it was" "354" "$answer"

kill -KILL "$redis_pid"
wait "$redis_pid" 2>/dev/null
forget_server "$redis_pid"
before=$(wc -l <"$work/b.err")
start=$(date +%s%N)
answer=$(count "$b_port" visitor)
took=$((($(date +%s%N) - start) / 1000000))
check "a killed Redis fails the request at once" "failed" "$answer"
check "a killed Redis fails the request within its timeout" "yes" "$([ "$took" -lt 2000 ] && echo yes)"
check "a killed Redis is reported, naming the server and the cause" "1" \
  "$(tail -n +"$((before + 1))" "$work/b.err" | grep -c "tallowcask: Redis at 127.0.0.1:$redis_port: cannot connect: Connection refused")"
start_redis || exit 1
for _ in $(seq 100); do
  answer=$(count "$a_port" visitor)
  [ "$answer" != failed ] && break
  sleep 0.1
done
# Without persistence a restarted Redis has lost every session: the count starts again.
check "after Redis restarts, requests are served again" "1" "$answer"
check "and both machines share the new session" "2" "$(count "$b_port" visitor)"

stop_php_servers INT "$a_pid" "$b_pid" "$c_pid" "$phpredis_pid" "$reader_pid"
echo "redis test done"
