#!/usr/bin/env bash
# The demo: PHP's built-in web server serving the example site (examples/) at
# http://127.0.0.1:8080, with every session held in memory by the tallowcask save handler. Every
# session write goes to var/sessions.dump.journal in the checkout as it happens, so however the
# server stops (Ctrl-C, a plain `kill`, even `kill -9`) the next start serves the sessions again.
#
#   tools/demo.sh
#   tools/demo.sh --threaded   the same site from Apache httpd's event MPM: one process, many
#                              threads, a thread-safe PHP (apache/demo.sh; PORT as here)
#
# Settings (environment): PORT (default 8080) and HOST (default 127.0.0.1; 0.0.0.0 serves every
# interface, ::1 or [::1] IPv6 loopback), DUMP (the dump file, default var/sessions.dump). When the
# port is taken the demo says so and exits with status 1.
#
# On a machine without PHP's development files (a fresh Debian 12) it first installs php8.2-cli,
# php8.2-dev and a C++ compiler with apt-get (through sudo when not root). It builds the
# extension into build/php-ext with tools/build-php-ext.sh whenever a source is newer than the
# build. The php.ini lines it serves with are examples/tallowcask.ini plus extension= and
# tallowcask.save_path=, passed as -d options to `php -n` (no other php.ini is read).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
port=${PORT:-8080}
[ "${1:-}" != --threaded ] || exec bash "$root/apache/demo.sh"
host=${HOST:-127.0.0.1}
host=${host#[}
host=${host%]}
case $host in *:*) address="[$host]:$port" ;; *) address="$host:$port" ;; esac
dump=${DUMP:-$root/var/sessions.dump}

install_packages() {
  local packages=(php8.2-cli php8.2-dev g++ make)
  echo "tallowcask: demo: PHP's development files or a compiler are missing; installing ${packages[*]}" >&2
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
}

for tool in php-config phpize g++ make; do
  command -v "$tool" >/dev/null || { install_packages; break; }
done

so=$root/build/php-ext/tallowcask.so
sources=("$root/config.m4")
for dir in php store shared_store dump port service journal; do
  if [ -d "$root/$dir" ]; then sources+=("$root/$dir"); fi
done
if [ ! -f "$so" ] || [ -n "$(find "${sources[@]}" -newer "$so" -type f | head -n 1)" ]; then
  echo "tallowcask: demo: building the extension into build/php-ext" >&2
  so=$(bash "$root/tools/build-php-ext.sh" php-config "$root/build/php-ext" | tail -n 1)
fi

mkdir -p "$(dirname "$dump")"
args=(-n -d "extension=$so" -d "tallowcask.save_path=$dump")
while IFS= read -r line; do
  args+=(-d "$line")
done < <(grep -v '^;' "$root/examples/tallowcask.ini" | grep .)

php=$(php-config --php-binary)
# php -S would only say so in its log: tell the user before claiming to serve.
if ! "$php" -n -r 'exit(@stream_socket_server("tcp://" . $argv[1]) ? 0 : 1);' "$address"; then
  echo "tallowcask: demo: cannot listen on $address: the port is in use (or the address is not this machine's); stop what uses it, or pick another with PORT=8081 tools/demo.sh" >&2
  exit 1
fi
echo "tallowcask: demo: serving http://$address/ ; sessions are kept in ${dump#"$root"/}.journal beside the dump; Ctrl-C stops" >&2
# The same PHP the extension was built for; exec, so that Ctrl-C and kill reach it directly.
exec "$php" "${args[@]}" -S "$address" -t "$root/examples"
