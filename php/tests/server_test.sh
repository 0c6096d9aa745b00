#!/usr/bin/env bash
# End-to-end: PHP's built-in web server serving examples/ with the tallowcask handler, driven by
# curl with cookie jars. Prints "PASS name" or "FAIL name" per check and "server test done" when
# it ran to the end.
#
#   php/tests/server_test.sh PATH/TO/tallowcask.so      PHP run with -n: no php.ini but these lines
#   php/tests/server_test.sh --debian-ini [PATH/TO/tallowcask.so]
#                                  with the machine's own php.ini files; without a path the
#                                  extension must be loaded by them (an installed package)
set -uo pipefail
debian_ini=0
if [ "${1:-}" = --debian-ini ]; then debian_ini=1; shift; fi
so=${1:-}
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tallowcask-server-$$-XXXX")
dump=$work/sessions.dump
server_pid=
trap '[ -n "$server_pid" ] && kill -KILL "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT

ini_args=()
[ "$debian_ini" = 1 ] || ini_args+=(-n)
[ -z "$so" ] || ini_args+=(-d "extension=$so")
ini_args+=(-d "tallowcask.save_path=$dump")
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

# A page as a client sees it; a PHP error or warning on it is a failure of its own.
fetch() {  # fetch CLIENT PAGE [curl args...]
  local page
  page=$(curl -s -m 10 -b "$work/$1.jar" -c "$work/$1.jar" "${@:3}" "http://127.0.0.1:$port/$2")
  if grep -qiE '(fatal error|warning|notice|deprecated)(</b>)?:' <<<"$page"; then
    echo "FAIL $2 shows a PHP error: $(grep -iE 'error|warning|notice|deprecated' <<<"$page" | head -n 2)" >&2
    echo "PHP-ERROR"
  fi
  echo "$page"
}

page=$(fetch carol signin.php -L -d action=signin -d name=Carol)
check "sign-in keeps the name" 1 "$(grep -c 'data-name="Carol"' <<<"$page")"
check "sign-in page without PHP errors" 0 "$(grep -c '^PHP-ERROR$' <<<"$page")"
stop_server INT
check "SIGINT ends the server cleanly" 0 "$stopped"
check "journal written beside the dump" yes "$([ -s "$dump.journal" ] && echo yes)"

start_server || exit 1
check "counter continues after restart" 4 "$(visits alice)"
check "second client continues after restart" 2 "$(visits bob)"
page=$(fetch carol signin.php)
check "name kept across restart" 1 "$(grep -c 'data-name="Carol"' <<<"$page")"
headers=$(fetch carol signin.php -o /dev/null -D - -d action=signout)
check "sign-out answers with a redirect" 1 "$(grep -c '^HTTP/1.1 303' <<<"$headers")"
check "sign-out expires the cookie" 1 "$(grep -ciE '^set-cookie: PHPSESSID=(deleted)?;.*expires=' <<<"$headers")"
page=$(fetch carol signin.php)
check "sign-out forgets the name" 0 "$(grep -c 'data-name=' <<<"$page")"
check "signed out: the sign-in form again" 1 "$(grep -c 'name="name"' <<<"$page")"
check "signed out: no PHP errors" 0 "$(grep -c '^PHP-ERROR$' <<<"$page")"
check "signed out: a new session counts from 1" 1 "$(visits carol)"

stop_server TERM
check "SIGTERM ends the server cleanly too" 0 "$stopped"
start_server || exit 1
check "counter continues after SIGTERM" 5 "$(visits alice)"
check "the signed-out client's counter continues" 2 "$(visits carol)"
check "the name stays gone after restart" 0 "$(fetch carol signin.php | grep -c 'data-name=')"
check "no notice for a single process" "" "$(grep tallowcask "$work/server.err")"
stop_server INT

start_server PHP_CLI_SERVER_WORKERS=2 || exit 1
check "several workers are reported" 1 "$(grep -c '^tallowcask: .*PHP_CLI_SERVER_WORKERS' "$work/server.err")"
stop_server INT
echo "server test done"
