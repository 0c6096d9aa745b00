#!/usr/bin/env bash
# The demo in the threaded server: Apache httpd's event MPM, one process of many threads, serving
# the example site (examples/) at http://127.0.0.1:8080 with the tallowcask handler. The server's
# files (httpd.conf, php.ini, error.log) are in build/apache-demo; its error log is shown as it
# grows. Ctrl-C or a plain `kill` stops the server.
#
#   apache/demo.sh          (tools/demo.sh --threaded runs this; PORT=8081 for another port,
#                            THREADS=N for another thread count, default 25)
#
# Installs apache2, apache2-dev and the build tools when missing (through sudo when not root) and
# builds the thread-safe PHP with its Apache module once (a few minutes; cached outside the clone).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
port=${PORT:-8080}
threads=${THREADS:-25}
instance=$root/build/apache-demo

missing=
for tool in apache2 apxs2 dpkg-source g++ make autoconf curl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || missing=1
done
if [ -n "$missing" ]; then
  echo "tallowcask: demo: installing the packages the threaded server needs" >&2
  sudo=()
  [ "$(id -u)" = 0 ] || sudo=(sudo)
  "${sudo[@]}" bash "$root/tools/install-deps.sh"
fi

echo "tallowcask: demo: building the thread-safe PHP with its Apache module (cached after the first time)" >&2
bash "$here/build.sh" debug "$root/build/apache" >/dev/null

# Run as root, Apache serves as www-data: when that user cannot reach the checkout (a clone
# under /root), the site is served from a copy and the sessions kept in /var/tmp.
docroot=$root/examples
state=$root/var/threaded
if [ "$(id -u)" = 0 ] &&
  ! setpriv --reuid=www-data --regid=www-data --clear-groups test -r "$docroot/index.php"; then
  outside=/var/tmp/tallowcask-demo
  mkdir -p "$outside/state"
  rm -rf "$outside/docroot"
  cp -r "$docroot" "$outside/docroot"
  chmod -R a+rX "$outside"
  docroot=$outside/docroot state=$outside/state
fi
mkdir -p "$state"

bash "$here/server.sh" stop "$instance" 2>/dev/null || true
rm -rf "$instance"
bash "$here/server.sh" init "$instance" --port "$port" --build "$root/build/apache" \
  --docroot "$docroot" --state "$state" --threads "$threads"
: >"$instance/error.log"
tail -n 0 -F "$instance/error.log" 2>/dev/null &
tail_pid=$!
stop() {
  trap - INT TERM
  echo "tallowcask: demo: stopping Apache" >&2
  bash "$here/server.sh" stop "$instance" || true
  kill "$tail_pid" 2>/dev/null || true
  exit 0
}
trap stop INT TERM
bash "$here/server.sh" start "$instance"
echo "tallowcask: demo: serving http://127.0.0.1:$port/ from one Apache process of $threads threads;" \
  "sessions are kept in $state; Ctrl-C stops" >&2
while kill -0 "$(cat "$instance/httpd.pid" 2>/dev/null)" 2>/dev/null; do sleep 1; done
kill "$tail_pid" 2>/dev/null || true
echo "tallowcask: demo: Apache has stopped; why is in $instance/error.log" >&2
