# Shared by the end-to-end tests that drive PHP's built-in web server (tests/hosts/builtin-server/*_test.sh):
# a scratch folder, servers on free loopback ports, each start and stop bounded at 10 s, curl with
# a cookie jar per client, and the "PASS name" / "FAIL name" lines the suites count.
#
#   source "$(dirname "$0")/server_lib.sh" NAME
#
# makes $work (tallowcask-NAME-... under TMPDIR) and sets $root; at exit every server still
# running is killed and $work removed.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tallowcask-$1-$$-XXXX")
server_pids=()
trap 'for p in "${server_pids[@]}"; do kill -KILL "$p" 2>/dev/null; done; rm -rf "$work"' EXIT

check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then echo "PASS $1"; else echo "FAIL $1: expected '$2', got '$3'"; fi
}

# The command line of the tests that serve examples/ as a user's php.ini would, `[--debian-ini]
# [SO]`: the machine's own php.ini files (--debian-ini) or none (-n), the extension at SO (none:
# those files must load it), the lines of examples/tallowcask.ini, and the dump at
# $dump ($work/sessions.dump). The php arguments go to the array ini_args.
example_ini() {  # example_ini "$@"
  local line
  ini_args=()
  if [ "${1:-}" = --debian-ini ]; then shift; else ini_args+=(-n); fi
  [ -z "${1:-}" ] || ini_args+=(-d "extension=$1")
  while IFS= read -r line; do
    ini_args+=(-d "$line")
  done < <(grep -v '^;' "$root/examples/tallowcask.ini" | grep .)
  dump=$work/sessions.dump
  ini_args+=(-d "tallowcask.save_path=$dump")
}

free_port() {
  php -n -r '$s = stream_socket_server("tcp://127.0.0.1:0");
    echo substr(strrchr(stream_socket_get_name($s, false), ":"), 1);'
}

# Starts `COMMAND... -S 127.0.0.1:PORT -t DOCROOT` on a free port, its output in $work/NAME.out
# and $work/NAME.err, and waits at most 10 s for PAGE to answer. Its pid and port go to NAME_pid
# and NAME_port.
start_php_server() {  # start_php_server NAME DOCROOT PAGE COMMAND...
  local name=$1 docroot=$2 page=$3 port pid
  shift 3
  port=$(free_port)
  "$@" -S "127.0.0.1:$port" -t "$docroot" >"$work/$name.out" 2>"$work/$name.err" &
  pid=$!
  server_pids+=("$pid")
  printf -v "${name}_pid" %s "$pid"
  printf -v "${name}_port" %s "$port"
  for _ in $(seq 100); do
    curl -s -m 10 -o /dev/null "http://127.0.0.1:$port/$page" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "FAIL server $name did not start on port $port: $(cat "$work/$name.err")"
  return 1
}

# Stops each server with SIGNAL, sent to its workers too as Ctrl-C in a terminal would, and waits
# at most 10 s for it; one still there then is a failure, and killed. The last one's exit status
# goes to $stopped.
stop_php_servers() {  # stop_php_servers SIGNAL PID...
  local signal=$1 pid _
  shift
  for pid in "$@"; do
    kill "-$signal" $(ps -o pid= --ppid "$pid") "$pid" 2>/dev/null
  done
  for pid in "$@"; do
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      echo "FAIL server $pid did not stop within 10 s of SIG$signal"
      kill -KILL "$pid" 2>/dev/null
    fi
    wait "$pid" 2>/dev/null
    stopped=$?
    forget_server "$pid"
  done
}

kill9() {  # kill9 PID: as a crash, an OOM kill or a stop that ends in SIGKILL
  kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  forget_server "$1"
}

forget_server() {  # forget_server PID: it ended; the exit trap leaves that pid alone
  local p kept=()
  for p in "${server_pids[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
  server_pids=("${kept[@]}")
}

# curl as CLIENT, with that client's cookie jar in $work; -s and at most 10 s.
client_curl() {  # client_curl CLIENT [curl args...] URL
  curl -s -m 10 -b "$work/$1.jar" -c "$work/$1.jar" "${@:2}"
}

visits() {  # visits PORT CLIENT: the counter of examples/counter.php that client sees on its next visit
  client_curl "$2" "http://127.0.0.1:$1/counter.php" | sed -n 's/.*data-visits="\([0-9]*\)".*/\1/p'
}
