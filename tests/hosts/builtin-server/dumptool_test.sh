#!/usr/bin/env bash
# Moving sessions in and out, end to end with the real things, under the machine's own php.ini:
#   1. PHP's files handler writes sessions ("2;DIR" layout) -> tallowcask-dump import-files ->
#      the tallowcask extension in PHP's built-in server serves the same cookies the same data.
#   2. tallowcask writes sessions (dump and journal) -> tallowcask-dump export-redis | redis-cli --pipe into
#      Debian's redis-server on a loopback port of its own -> PHP with
#      session.save_handler=redis serves the same cookies the same data.
#
#   tests/hosts/builtin-server/dumptool_test.sh TOOL EXTENSION_SO
#
# Prints "PASS name" or "FAIL name" per check and "e2e done" at the end. Every server is
# bounded in time and stopped on exit.
set -uo pipefail
tool=$1
so=$2
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then echo "PASS $1"; else echo "FAIL $1: expected '$2', got '$3'"; fi
}

free_port() {
  php -n -r '$s = stream_socket_server("tcp://127.0.0.1:0");
    echo substr(strrchr(stream_socket_get_name($s, false), ":"), 1);'
}

# Waits at most 10 s for something to answer on the port.
wait_for_port() {  # wait_for_port PORT PID
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# A page that prints the session its cookie names, and one that stores what it is given.
docroot=$work/www
mkdir -p "$docroot"
cat >"$docroot/show.php" <<'PHP'
<?php
session_start();
// The session's own bytes, as the handler gave them to PHP.
echo bin2hex(session_encode());
PHP

# Starts PHP's built-in server with the given -d settings (machine php.ini files too);
# sets $port.
start_php_server() {
  port=$(free_port)
  timeout 120 php "$@" -S "127.0.0.1:$port" -t "$docroot" >"$work/server-$port.log" 2>&1 &
  pids+=($!)
  wait_for_port "$port" "$!" || { echo "FAIL php server on $port: $(cat "$work/server-$port.log")"; return 1; }
}

# The session the server gives the cookie PHPSESSID=ID.
fetch() {  # fetch PORT ID
  curl -s -m 10 -b "PHPSESSID=$2" "http://127.0.0.1:$1/show.php"
}

ids=()
expected=()

# --- 1. files handler -> import-files -> tallowcask -------------------------------------------
files=$work/files
for a in 0 1 2 3 4 5 6 7 8 9 a b c d e f; do
  for b in 0 1 2 3 4 5 6 7 8 9 a b c d e f; do mkdir -p "$files/$a/$b"; done
done
for i in 1 2 3 4 5; do
  # Quoted: in an ini value a bare ";" starts a comment.
  id=$(php -d session.save_handler=files -d "session.save_path=\"2;$files\"" \
    -d session.sid_bits_per_character=4 -d session.use_cookies=0 -d session.cache_limiter= \
    -r "session_start(); \$_SESSION['n'] = $i; \$_SESSION['who'] = 'user $i';
        echo session_id(), ' ', bin2hex(session_encode());")
  ids+=("${id%% *}")
  expected+=("${id#* }")
done
check "files handler wrote 5 session files" 5 "$(find "$files" -name 'sess_*' | wc -l)"
echo 'junk' >"$files/README"

dump=$work/tallowcask.dump
"$tool" import-files "2;$files" --lifetime 1440 -o "$dump" 2>"$work/import.err"
check "import-files exits 0" 0 $?
check "import-files counts" "tallowcask: wrote 5 sessions to $dump; left out 0 expired, 1 files that are not sessions, 0 unreadable" "$(cat "$work/import.err")"
"$tool" verify "$dump" >/dev/null
check "the imported dump verifies" 0 $?

if start_php_server -d "extension=$so" -d session.save_handler=tallowcask \
  -d "tallowcask.save_path=$dump" -d session.use_strict_mode=1; then
  for i in 0 1 2 3 4; do
    check "tallowcask serves imported session $((i + 1))" "${expected[$i]}" "$(fetch "$port" "${ids[$i]}")"
  done
fi

# --- 2. tallowcask -> export-redis | redis-cli --pipe -> redis handler ------------------------
out=$work/out.dump
code='foreach ([1, 2, 3] as $n) {
  session_id("r{$n}a2b3c4d5e6f708192a3b4c5d6e7f80"); session_start();
  $_SESSION["cart"] = [$n, "item $n"]; $_SESSION["bytes"] = "\x00\xff\n";
  echo session_id(), " ", bin2hex(session_encode()), "\n";
  session_write_close();
}'
php -d "extension=$so" -d session.save_handler=tallowcask -d "tallowcask.save_path=$out" \
  -d session.use_cookies=0 -d session.cache_limiter= -r "$code" >"$work/written"
# The module keeps its sessions in the dump and the journal beside it; the tool reads both.
check "tallowcask kept its sessions on disk" 0 "$([ -s "$out" ] || [ -s "$out.journal" ]; echo $?)"
"$tool" verify "$out" >"$work/verify.out" 2>&1
check "tallowcask-dump verify reads what tallowcask wrote" 0 $?
check "tallowcask-dump list sees the three sessions" 3 "$("$tool" list "$out" | wc -l)"
mapfile -t written <"$work/written"
redis_ids=()
redis_expected=()
for line in "${written[@]}"; do
  redis_ids+=("${line%% *}")
  redis_expected+=("${line#* }")
done
check "three sessions written" 3 "${#redis_ids[@]}"

redis_port=$(free_port)
timeout 120 redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no \
  --dir "$work" >"$work/redis.log" 2>&1 &
pids+=($!)
if wait_for_port "$redis_port" "$!"; then
  "$tool" export-redis "$out" --lifetime 1440 2>"$work/export.err" |
    timeout 30 redis-cli -h 127.0.0.1 -p "$redis_port" --pipe >"$work/pipe.log" 2>&1
  check "redis-cli --pipe took every command" "errors: 0, replies: 3" \
    "$(grep -o 'errors: [0-9]*, replies: [0-9]*' "$work/pipe.log")"
  ttl=$(redis-cli -h 127.0.0.1 -p "$redis_port" ttl "PHPREDIS_SESSION:${redis_ids[0]}")
  check "keys carry the remaining lifetime" 1 "$([ "$ttl" -gt 1300 ] && [ "$ttl" -le 1440 ] && echo 1)"
  if start_php_server -d session.save_handler=redis \
    -d "session.save_path=tcp://127.0.0.1:$redis_port" -d session.use_strict_mode=1; then
    for i in 0 1 2; do
      check "redis handler serves exported session $((i + 1))" "${redis_expected[$i]}" \
        "$(fetch "$port" "${redis_ids[$i]}")"
    done
  fi
else
  echo "FAIL redis-server did not start: $(cat "$work/redis.log")"
fi
echo "e2e done"
