#!/usr/bin/env bash
# Sets up, starts and stops one Apache httpd instance of the threaded server: event MPM, one
# process of many threads, on loopback, with a configuration of its own in a folder of its own
# (httpd.conf from apache/httpd.conf.in, php.ini, error.log, httpd.pid). The system's
# /etc/apache2 is never read or changed.
#
#   apache/server.sh init DIR --port N --build OUTDIR --docroot D [options]
#       --state S          folder of the dump: tallowcask.save_path=S/sessions.dump (default DIR/state)
#       --threads N        threads of the one process (default 25)
#       --servers N        server processes (default 1; more only to show what goes wrong)
#       --max-connections-per-child N   recycle the process after N connections (default 0: never)
#       --ini KEY=VALUE    a php.ini line, after the others (repeatable)
#       --no-tallowcask    leave the extension and its lines out (for the peers' benchmark)
#       --access-log       log each request to DIR/access.log: process, thread, the request's
#                          X-Client header, the response's X-Count header, status, path
#   apache/server.sh start|stop|graceful|restart|graceful-stop DIR
#   apache/server.sh children DIR     the pids of the server's child processes
#
# A build of apache/build.sh asan runs httpd with AddressSanitizer's runtime preloaded
# (DIR/httpd.env): the sanitizers' reports go to DIR/asan/report.PID, LeakSanitizer is off
# (Debian's httpd and APR are not instrumented, and it would report what they keep at exit), and
# ASAN_OPTIONS from the environment come after these defaults.
#
# php.ini is Debian's php.ini-production when installed, then examples/tallowcask.ini, then the
# extension= and tallowcask.save_path= lines, then the --ini lines. Run as root, Apache serves as
# www-data, which must be able to read the docroot and write the state folder; init checks both.
# Each command waits, bounded, until the server has done what it was told, and fails when it has
# not. init also checks that PHP starts cleanly with the php.ini it wrote.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
wait_seconds=${APACHE_WAIT_SECONDS:-30}
httpd=$(command -v apache2 || echo /usr/sbin/apache2)
run_user=www-data

die() { echo "tallowcask: apache/server.sh: $*" >&2; exit 1; }

# as_server_user CMD...: runs a check as the user the children serve as.
as_server_user() {
  if [ "$(id -u)" = 0 ]; then
    setpriv --reuid="$run_user" --regid="$run_user" --clear-groups "$@"
  else
    "$@"
  fi
}

init() {
  local dir=$1 port= build= docroot= state= threads=25 servers=1 max_connections=0 tallowcask=1
  local access_log=
  local ini=()
  shift
  while [ $# -gt 0 ]; do
    case $1 in
      --port) port=$2; shift 2 ;;
      --build) build=$2; shift 2 ;;
      --docroot) docroot=$2; shift 2 ;;
      --state) state=$2; shift 2 ;;
      --threads) threads=$2; shift 2 ;;
      --servers) servers=$2; shift 2 ;;
      --max-connections-per-child) max_connections=$2; shift 2 ;;
      --ini) ini+=("$2"); shift 2 ;;
      --no-tallowcask) tallowcask=0; shift ;;
      --access-log) access_log=1; shift ;;
      *) die "unknown option $1: see the usage at the top of apache/server.sh" ;;
    esac
  done
  [ -n "$port" ] && [ -n "$build" ] && [ -n "$docroot" ] ||
    die "init needs --port, --build and --docroot"
  [ -f "$build/php-prefix" ] || die "$build is not a build of apache/build.sh"
  build=$(cd "$build" && pwd)
  local prefix module so=$build/ext/tallowcask.so
  prefix=$(cat "$build/php-prefix")
  module=$prefix/lib/libphp.so
  [ -f "$module" ] || die "no PHP module at $module: run apache/build.sh"
  mkdir -p "$dir/run"
  dir=$(cd "$dir" && pwd)
  docroot=$(cd "$docroot" && pwd)
  state=${state:-$dir/state}
  mkdir -p "$state"
  state=$(cd "$state" && pwd)

  local user_line=
  if [ "$(id -u)" = 0 ]; then
    user_line="User $run_user
Group $run_user"
    chown "$run_user:" "$state"
  fi
  as_server_user test -r "$docroot/." -a -x "$docroot" ||
    die "$run_user cannot read $docroot: serve from a folder it can reach"
  as_server_user test -w "$state" -a -x "$state" ||
    die "$run_user cannot write $state: keep the sessions in a folder it can write"

  [ -z "$access_log" ] ||
    access_log="CustomLog \"$dir/access.log\" \"%P %{tid}P %{X-Client}i %{X-Count}o %>s %U\""
  local spare=$((threads + 1))
  # MaxRequestWorkers first: once @THREADS@ is filled in, its line no longer matches.
  sed -e "s|^MaxRequestWorkers @THREADS@$|MaxRequestWorkers $((servers * threads))|" \
    -e "s|@DIR@|$dir|g" -e "s|@PORT@|$port|g" -e "s|@DOCROOT@|$docroot|g" \
    -e "s|@PHP_MODULE@|$module|g" -e "s|@THREADS@|$threads|g" -e "s|@SPARE@|$spare|g" \
    -e "s|@MAX_CONNECTIONS@|$max_connections|g" -e "s|@LOG_LEVEL@|${APACHE_LOG_LEVEL:-notice}|g" \
    -e "s|^StartServers 1$|StartServers $servers|" -e "s|^ServerLimit 1$|ServerLimit $servers|" \
    "$here/httpd.conf.in" |
    awk -v user="$user_line" -v access="$access_log" '$0 == "@USER@" { print user; next }
      $0 == "@ACCESS_LOG@" { print access; next } { print }' \
    >"$dir/httpd.conf"

  {
    local production=/usr/lib/php/8.2/php.ini-production
    if [ -f "$production" ]; then
      echo "; Debian's $production"
      cat "$production"
    fi
    echo
    echo "; The threaded server's own lines (apache/server.sh)"
    if [ "$tallowcask" = 1 ]; then
      grep -v '^;' "$root/examples/tallowcask.ini" | grep .
      ini_line "extension=$so"
      ini_line "tallowcask.save_path=$state/sessions.dump"
    fi
    local line
    for line in "${ini[@]}"; do ini_line "$line"; done
  } >"$dir/php.ini"
  echo "$port" >"$dir/port"

  rm -f "$dir/httpd.env"
  if [ -f "$build/preload" ]; then
    mkdir -p "$dir/asan"
    [ "$(id -u)" != 0 ] || chown "$run_user:" "$dir/asan"
    printf '%s\n' "LD_PRELOAD=$(cat "$build/preload")" \
      "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0:log_path=$dir/asan/report${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
      >"$dir/httpd.env"
  fi

  # Apache's PHP reports a php.ini it cannot parse or an extension it cannot load only when it
  # exits; the command-line PHP of the same build says so at once. The dump path is left out so
  # that this check never reads or writes the server's sessions.
  local said
  said=$("$prefix/bin/php" -c "$dir/php.ini" -d tallowcask.save_path= -r '' 2>&1)
  [ -z "$said" ] || die "PHP does not start cleanly with $dir/php.ini: $said"
}

# ini_line KEY=VALUE: the php.ini line, with a path or address in double quotes (a path such as
# the cache's "...-1~deb12u1" is no bare php.ini value: "~" is an operator there).
ini_line() {
  local key=${1%%=*} value=${1#*=}
  case $value in
    \"* | *\"*) echo "$key=$value" ;;
    */* | *~*) echo "$key=\"$value\"" ;;
    *) echo "$key=$value" ;;
  esac
}

# httpd_of DIR ARGS...: runs httpd for the instance, with the environment its build needs.
httpd_of() {
  local dir=$1 vars=()
  shift
  [ ! -f "$dir/httpd.env" ] || mapfile -t vars <"$dir/httpd.env"
  env "${vars[@]}" "$httpd" "$@"
}

conf() {  # conf DIR: the instance's httpd.conf, or a clear error
  [ -f "$1/httpd.conf" ] || die "$1 has no httpd.conf: run apache/server.sh init first"
  echo "$1/httpd.conf"
}

parent_pid() { cat "$1/httpd.pid" 2>/dev/null || true; }

children() { local pid; pid=$(parent_pid "$1"); [ -z "$pid" ] || ps -o pid= --ppid "$pid" | tr -d ' '; }

# answers DIR: the server answers an HTTP request (any status). The path names no page, so that
# asking starts no PHP request and no session.
answers() {
  local code
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "http://127.0.0.1:$(cat "$1/port")/.probe" || true)
  [ -n "$code" ] && [ "$code" != 000 ]
}

# until_true SECONDS CMD...: polls CMD every 0.1 s until it succeeds; fails after SECONDS.
until_true() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

alive() { local pid; pid=$(parent_pid "$1"); [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; }
gone() { ! kill -0 "$1" 2>/dev/null; }
# The children started before a graceful or full restart are gone and a new one serves.
renewed() {
  local dir=$1 old=$2 now pid
  now=$(children "$dir")
  [ -n "$now" ] || return 1
  for pid in $old; do
    grep -qx "$pid" <<<"$now" && return 1
  done
  answers "$dir"
}

start() {
  local dir=$1 c
  c=$(conf "$dir")
  ! alive "$dir" || die "already running (pid $(parent_pid "$dir")): stop it first (apache/server.sh stop $dir)"
  httpd_of "$dir" -f "$c" -k start || die "Apache did not start; see $dir/error.log"
  until_true "$wait_seconds" answers "$dir" ||
    die "no answer on port $(cat "$dir/port") after ${wait_seconds}s; see $dir/error.log"
}

stop() {  # stop DIR [stop|graceful-stop]
  local dir=$1 how=${2:-stop} c pid
  c=$(conf "$dir")
  pid=$(parent_pid "$dir")
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  httpd_of "$dir" -f "$c" -k "$how"
  if ! until_true "$wait_seconds" gone "$pid"; then
    kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
    die "Apache (pid $pid) did not stop within ${wait_seconds}s; killed"
  fi
}

restart() {  # restart DIR graceful|restart
  local dir=$1 how=$2 c old
  c=$(conf "$dir")
  alive "$dir" || die "not running: start it (apache/server.sh start $dir)"
  old=$(children "$dir")
  httpd_of "$dir" -f "$c" -k "$how"
  until_true "$wait_seconds" renewed "$dir" "$old" ||
    die "no new server process after $how within ${wait_seconds}s; see $dir/error.log"
}

command=${1:-}
[ $# -ge 2 ] || die "usage: server.sh init|start|stop|graceful|restart|graceful-stop|children DIR ..."
dir=$2
# httpd reads a relative -f path from its own ServerRoot, not from here: the other commands take
# the instance's folder as an absolute path (init makes its own absolute, as it may create it).
if [ "$command" != init ] && [ -d "$dir" ]; then dir=$(cd "$dir" && pwd); fi
case $command in
  init) shift; init "$@" ;;
  start) start "$dir" ;;
  stop) stop "$dir" stop ;;
  graceful-stop) stop "$dir" graceful-stop ;;
  graceful | restart) restart "$dir" "$command" ;;
  children) children "$dir" ;;
  *) die "unknown command $command: see the usage at the top of apache/server.sh" ;;
esac
