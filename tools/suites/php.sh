#!/usr/bin/env bash
# The PHP extension: builds it for the PHP on PATH, runs php/tests/*.phpt with PHP's own
# run-tests.php (with -n, so the machine's other extensions stay out), then the end-to-end test
# of the built-in web server serving examples/, the one of what survives what (kill -9, a CLI
# job alongside, compaction, two servers on the same files), and the reclaim test (expiry without
# gc, the memory cap) in the built-in server under the machine's own php.ini. Counts every test
# and check itself. Each .phpt may run 120 s, all of them 15 minutes, each end-to-end test 10
# minutes: a hang fails.
source "$(dirname "$0")/common.sh"
out=$root/build/php-suite
mkdir -p "$out"

if ! so=$(bash "$root/tools/build-php-ext.sh" php-config "$out/ext" | tail -n 1); then
  report php 0 1
  exit 1
fi

# run-tests.php writes its .out/.diff files beside the tests: run a copy of them.
rm -rf "$out/tests"
cp -r "$root/php/tests" "$out/tests"
php=$(command -v php)
(cd "$out" && TEST_PHP_EXECUTABLE=$php NO_INTERACTION=1 timeout -k 10 900 \
  "$php" -n "$out/ext/src/run-tests.php" -n -d "extension=$so" -q --no-color --show-diff \
  --set-timeout 120 tests/) \
  2>&1 | tr '\r' '\n' | tee "$out/phpt.log"
phpt_passed=$(grep -c '^PASS ' "$out/phpt.log")
phpt_failed=$(grep -cE '^(FAIL|BORK|LEAK|WARN|SKIP) ' "$out/phpt.log")
# A run that was stopped (or died) before its summary is a failure, whatever it passed so far.
grep -q '^Number of tests' "$out/phpt.log" || phpt_failed=$((phpt_failed + 1))

timeout -k 10 600 bash "$root/php/tests/server_test.sh" "$so" 2>&1 | tee "$out/server.log"
server_passed=$(grep -c '^PASS ' "$out/server.log")
server_failed=$(grep -c '^FAIL ' "$out/server.log")
grep -q '^server test done$' "$out/server.log" || server_failed=$((server_failed + 1))

timeout -k 10 600 bash "$root/php/tests/journal_test.sh" "$so" 2>&1 | tee "$out/journal.log"
journal_passed=$(grep -c '^PASS ' "$out/journal.log")
journal_failed=$(grep -c '^FAIL ' "$out/journal.log")
grep -q '^journal test done$' "$out/journal.log" || journal_failed=$((journal_failed + 1))

# Expiry without gc and the memory cap, in the built-in server under the machine's php.ini.
timeout -k 10 600 bash "$root/php/tests/reclaim_server_test.sh" "$so" 2>&1 | tee "$out/reclaim.log"
reclaim_passed=$(grep -c '^PASS ' "$out/reclaim.log")
reclaim_failed=$(grep -c '^FAIL ' "$out/reclaim.log")
grep -q '^reclaim test done$' "$out/reclaim.log" || reclaim_failed=$((reclaim_failed + 1))

passed=$((phpt_passed + server_passed + journal_passed + reclaim_passed))
failed=$((phpt_failed + server_failed + journal_failed + reclaim_failed))
report php "$passed" "$failed"
[ "$failed" = 0 ] && [ "$phpt_passed" -gt 0 ]
