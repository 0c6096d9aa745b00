#!/usr/bin/env bash
# End-to-end: PHP's built-in web server serving examples/ with the tallowcask handler, driven by
# curl with cookie jars. Prints "PASS name" or "FAIL name" per check and "server test done" when
# it ran to the end.
#
#   php/tests/server_test.sh PATH/TO/tallowcask.so
set -uo pipefail
so=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tallowcask-server-$$-XXXX")
dump=$work/sessions.dump
server_pid=
trap '[ -n "$server_pid" ] && kill -KILL "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT

ini_args=(-n -d "extension=$so" -d "tallowcask.save_path=$dump")
while IFS= read -r line; do
  ini_args+=(-d "$line")
done < <(grep -v '^;' "$root/examples/tallowcask.ini" | grep .)

check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then echo "PASS $1"; else echo "FAIL $1: expected '$2', got '$3'"; fi
}

free_port() {
  php -n -r '$s = stream_socket_server("tcp://127.0.0.1:0");
    echo substr(strrchr(stream_socket_get_name($s, false), ":"), 1);'
}

# Starts the server (extra environment as arguments) and waits at most 10 s for its port.
start_server() {
  port=$(free_port)
  env "$@" php "${ini_args[@]}" -S "127.0.0.1:$port" -t "$root/examples" \
    >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  for _ in $(seq 100); do
    curl -s -m 10 -o /dev/null "http://127.0.0.1:$port/index.php" && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "FAIL server did not start on port $port: $(cat "$work/server.err")"
  return 1
}

# Sends SIGNAL to the server (and to its workers, as Ctrl-C in a terminal would) and waits at
# most 10 s for it to end; its exit status goes to $stopped.
stop_server() {
  kill "-$1" $(ps -o pid= --ppid "$server_pid") "$server_pid"
  for _ in $(seq 100); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$server_pid" 2>/dev/null && kill -KILL "$server_pid"
  wait "$server_pid"
  stopped=$?
  server_pid=
}

visits() {  # visits CLIENT: the counter that client sees on its next visit
  curl -s -m 10 -b "$work/$1.jar" -c "$work/$1.jar" "http://127.0.0.1:$port/counter.php" |
    sed -n 's/.*data-visits="\([0-9]*\)".*/\1/p'
}

start_server || exit 1
check "first visit counts 1" 1 "$(visits alice)"
check "same client counts on" 2 "$(visits alice)"
check "second client starts at 1" 1 "$(visits bob)"
check "first client unaffected" 3 "$(visits alice)"
# Strict mode: a client that brings an id of its own making is handed a new one.
set_cookie=$(curl -s -m 10 -o /dev/null -D - -H 'Cookie: PHPSESSID=inventedbyclient' \
  "http://127.0.0.1:$port/counter.php" | grep -i '^set-cookie: PHPSESSID=')
check "invented session id replaced" yes \
  "$([ -n "$set_cookie" ] && ! grep -q inventedbyclient <<<"$set_cookie" && echo yes)"

page=$(curl -s -m 10 -L -b "$work/carol.jar" -c "$work/carol.jar" -d action=signin -d name=Carol \
  "http://127.0.0.1:$port/signin.php")
check "sign-in keeps the name" 1 "$(grep -c 'data-name="Carol"' <<<"$page")"

stop_server INT
check "SIGINT ends the server cleanly" 0 "$stopped"
check "dump written at shutdown" yes "$([ -s "$dump" ] && echo yes)"

start_server || exit 1
check "counter continues after restart" 4 "$(visits alice)"
check "second client continues after restart" 2 "$(visits bob)"
page=$(curl -s -m 10 -b "$work/carol.jar" -c "$work/carol.jar" "http://127.0.0.1:$port/signin.php")
check "name kept across restart" 1 "$(grep -c 'data-name="Carol"' <<<"$page")"
page=$(curl -s -m 10 -L -b "$work/carol.jar" -c "$work/carol.jar" -d action=signout \
  "http://127.0.0.1:$port/signin.php")
check "sign-out forgets the name" 0 "$(grep -c 'data-name=' <<<"$page")"

stop_server TERM
check "SIGTERM ends the server cleanly too" 0 "$stopped"
start_server || exit 1
check "counter continues after SIGTERM" 5 "$(visits alice)"
check "no notice for a single process" "" "$(grep tallowcask "$work/server.err")"
stop_server INT

start_server PHP_CLI_SERVER_WORKERS=2 || exit 1
check "several workers are reported" 1 "$(grep -c '^tallowcask: .*PHP_CLI_SERVER_WORKERS' "$work/server.err")"
stop_server INT
echo "server test done"
