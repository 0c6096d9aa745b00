#!/usr/bin/env bash
# Redis as the sessions' shared home, end to end: the extension built for the PHP on PATH, two
# built-in servers as two machines on one redis-server (started by the test on a free loopback
# port with its own configuration), the redis extension's handler beside them, Redis hung and
# killed mid-run (tests/hosts/builtin-server/redis_server_test.sh). The redis/ room's own tests run in the CMake
# suites (native, asan, tsan). Counts every check; the test may run 5 minutes.
source "$(dirname "$0")/common.sh"
out=$root/build/redis-suite
mkdir -p "$out"

if ! so=$(system_extension | tail -n 1); then
  report redis 0 1
  exit 1
fi

log=$out/e2e.log
timeout -k 10 300 bash "$root/tests/hosts/builtin-server/redis_server_test.sh" "$so" 2>&1 | tee "$log"
passed=$(grep -c '^PASS ' "$log")
failed=$(grep -c '^FAIL ' "$log")
# A run that did not reach its end (stopped at 5 minutes, or died) is one failure more.
grep -q '^redis test done$' "$log" || failed=$((failed + 1))
junit_lines redis "$log"
report redis "$passed" "$failed"
[ "$failed" = 0 ] && [ "$passed" -gt 0 ]
