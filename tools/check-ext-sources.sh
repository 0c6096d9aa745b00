#!/usr/bin/env bash
# Checks that config.m4 lists every source the PHP extension compiles: each .cc of php/ and of the
# core folders it compiles in (store/, shared_store/, dump/, port/ with port/posix/, and service/ and journal/
# when they exist), and nothing that does not exist. Prints what is missing or stale; exit 1 then.
#
#   tools/check-ext-sources.sh [ROOT]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

listed=$(sed -n '/^ *TALLOWCASK_SOURCES="/,/^ *"/p' config.m4 | grep -E '^ *[^ ]+\.cc *$' | tr -d ' ' | sort)
present=$(for dir in php store shared_store dump port port/posix service journal; do
  if [ -d "$dir" ]; then find "$dir" -maxdepth 1 -name '*.cc' -type f; fi
done | sort)

missing=$(comm -13 <(echo "$listed") <(echo "$present") | grep . || true)
stale=$(comm -23 <(echo "$listed") <(echo "$present") | grep . || true)
if [ -n "$missing" ] || [ -n "$stale" ]; then
  [ -z "$missing" ] || echo "tallowcask: config.m4 does not list these sources; add them to TALLOWCASK_SOURCES:" $missing >&2
  [ -z "$stale" ] || echo "tallowcask: config.m4 lists sources that do not exist; remove them from TALLOWCASK_SOURCES:" $stale >&2
  exit 1
fi
echo "config.m4 lists all $(wc -l <<<"$listed") sources of the extension"
