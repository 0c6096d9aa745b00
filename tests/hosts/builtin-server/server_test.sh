#!/usr/bin/env bash
# End-to-end: PHP's built-in web server serving examples/ with the tallowcask handler, driven by
# curl with cookie jars. Prints "PASS name" or "FAIL name" per check and "server test done" when
# it ran to the end.
#
#   tests/hosts/builtin-server/server_test.sh PATH/TO/tallowcask.so      PHP run with -n: no php.ini but these lines
#   tests/hosts/builtin-server/server_test.sh --debian-ini [PATH/TO/tallowcask.so]
#                                  with the machine's own php.ini files; without a path the
#                                  extension must be loaded by them (an installed package)
set -uo pipefail
source "$(dirname "$0")/server_lib.sh" server
example_ini "$@"

# Starts the server (extra environment as arguments); its port goes to $port.
start_server() {
  start_php_server server "$root/examples" index.php env "$@" php "${ini_args[@]}" &&
    port=$server_port
}
stop_server() { stop_php_servers "$1" "$server_pid"; }  # stop_server SIGNAL; status in $stopped

start_server || exit 1
check "first visit counts 1" 1 "$(visits "$port" alice)"
check "same client counts on" 2 "$(visits "$port" alice)"
check "second client starts at 1" 1 "$(visits "$port" bob)"
check "first client unaffected" 3 "$(visits "$port" alice)"
# Strict mode: a client that brings an id of its own making is handed a new one.
set_cookie=$(curl -s -m 10 -o /dev/null -D - -H 'Cookie: PHPSESSID=inventedbyclient' \
  "http://127.0.0.1:$port/counter.php" | grep -i '^set-cookie: PHPSESSID=')
check "invented session id replaced" yes \
  "$([ -n "$set_cookie" ] && ! grep -q inventedbyclient <<<"$set_cookie" && echo yes)"

# A page as a client sees it; a PHP error or warning on it is a failure of its own.
fetch() {  # fetch CLIENT PAGE [curl args...]
  local page
  page=$(client_curl "$1" "${@:3}" "http://127.0.0.1:$port/$2")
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
check "counter continues after restart" 4 "$(visits "$port" alice)"
check "second client continues after restart" 2 "$(visits "$port" bob)"
page=$(fetch carol signin.php)
check "name kept across restart" 1 "$(grep -c 'data-name="Carol"' <<<"$page")"
headers=$(fetch carol signin.php -o /dev/null -D - -d action=signout)
check "sign-out answers with a redirect" 1 "$(grep -c '^HTTP/1.1 303' <<<"$headers")"
check "sign-out expires the cookie" 1 "$(grep -ciE '^set-cookie: PHPSESSID=(deleted)?;.*expires=' <<<"$headers")"
page=$(fetch carol signin.php)
check "sign-out forgets the name" 0 "$(grep -c 'data-name=' <<<"$page")"
check "signed out: the sign-in form again" 1 "$(grep -c 'name="name"' <<<"$page")"
check "signed out: no PHP errors" 0 "$(grep -c '^PHP-ERROR$' <<<"$page")"
check "signed out: a new session counts from 1" 1 "$(visits "$port" carol)"

stop_server TERM
check "SIGTERM ends the server cleanly too" 0 "$stopped"
start_server || exit 1
check "counter continues after SIGTERM" 5 "$(visits "$port" alice)"
check "the signed-out client's counter continues" 2 "$(visits "$port" carol)"
check "the name stays gone after restart" 0 "$(fetch carol signin.php | grep -c 'data-name=')"
check "no notice for a single process" "" "$(grep tallowcask "$work/server.err")"
stop_server INT

start_server PHP_CLI_SERVER_WORKERS=2 || exit 1
check "several workers: no notice at start-up" 0 "$(grep -c '^tallowcask:' "$work/server.err")"
stop_server INT
echo "server test done"
