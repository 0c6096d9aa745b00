#!/usr/bin/env bash
# The demo in a real browser: installs puppeteer-core (npm, kept under ~/.cache/tallowcask by
# the hash of package.json), finds Debian's chromium (CHROMIUM=path, or chromium on PATH),
# builds the extension as the demo does, and runs demo_test.cjs against tools/demo.sh on a free
# loopback port with a dump file of its own. Prints PASS/FAIL lines and "browser test done".
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)

chromium=${CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
if [ -z "$chromium" ] || [ ! -x "$chromium" ]; then
  echo "FAIL no chromium: install Debian's chromium package or set CHROMIUM=/path/to/chromium"
  exit 1
fi
modules=${XDG_CACHE_HOME:-$HOME/.cache}/tallowcask/npm-$(sha256sum "$here/package.json" | cut -c1-12)
if [ ! -d "$modules/node_modules/puppeteer-core" ]; then
  mkdir -p "$modules"
  cp "$here/package.json" "$modules/"
  if ! (cd "$modules" && npm install --no-audit --no-fund --loglevel=error); then
    echo "FAIL npm install puppeteer-core"
    rm -rf "$modules"
    exit 1
  fi
fi

# The demo builds the extension when it is missing or older than a source: do that here, with
# the build's own time, not inside the browser test's start-up timeout.
bash "$root/tools/build-php-ext.sh" >/dev/null || { echo "FAIL the extension did not build"; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/tallowcask-browser-XXXX")
trap 'rm -rf "$work"' EXIT
port=$(php -n -r '$s = stream_socket_server("tcp://127.0.0.1:0");
  echo substr(strrchr(stream_socket_get_name($s, false), ":"), 1);')
HOME=$work NODE_PATH=$modules/node_modules timeout 180 \
  node "$here/demo_test.cjs" "$root" "$chromium" "$port" "$work/sessions.dump" "$work/demo.log"
