#!/usr/bin/env bash
# tallowcask-dump end to end with the real things (PHP's files handler, the extension in PHP's
# built-in server, Debian's redis-server and the redis extension's session handler), then the
# dump and journal fuzzers for a bounded time each (TALLOWCASK_FUZZ_SECONDS, default 60).
# Counts every check.
source "$(dirname "$0")/common.sh"
dir=$root/build/dumptool
mkdir -p "$dir"
core=$(core_build tallowcask-dump | tail -n 1) || { report dumptool 0 1; exit 1; }
if ! so=$(system_extension | tail -n 1); then
  report dumptool 0 1
  exit 1
fi

bash "$root/tests/hosts/builtin-server/dumptool_test.sh" "$core/dumptool/tallowcask-dump" "$so" 2>&1 | tee "$dir/e2e.log"
passed=$(grep -c '^PASS ' "$dir/e2e.log")
failed=$(grep -c '^FAIL ' "$dir/e2e.log")
grep -q '^e2e done$' "$dir/e2e.log" || failed=$((failed + 1))
junit_lines dumptool.e2e "$dir/e2e.log"

FUZZ_SECONDS=${TALLOWCASK_FUZZ_SECONDS:-60} JOBS=$jobs bash "$root/tools/fuzz.sh" 2>&1 |
  tee "$dir/fuzz.log" | grep -E '^(fuzz:|==[0-9]+==|SUMMARY|Done )'
read -r fuzz_passed fuzz_failed < <(sed -nE 's/^fuzz: ([0-9]+) passed, ([0-9]+) failed$/\1 \2/p' "$dir/fuzz.log")
passed=$((passed + ${fuzz_passed:-0}))
failed=$((failed + ${fuzz_failed:-1}))

report dumptool "$passed" "$failed"
[ "$failed" = 0 ]
