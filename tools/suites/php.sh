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

if ! so=$(system_extension | tail -n 1); then
  report php 0 1
  exit 1
fi

# run-tests.php writes its .out/.diff files beside the tests: run a copy of them.
rm -rf "$out/tests"
cp -r "$root/php/tests" "$out/tests"
php=$(command -v php)
(cd "$out" && TEST_PHP_EXECUTABLE=$php NO_INTERACTION=1 TEST_PHP_JUNIT=$junit_parts/phpt.xml \
  timeout -k 10 900 \
  "$php" -n "$(dirname "$so")/src/run-tests.php" -n -d "extension=$so" -q --no-color --show-diff \
  --set-timeout 120 tests/) \
  2>&1 | tr '\r' '\n' | tee "$out/phpt.log"
phpt_passed=$(grep -c '^PASS ' "$out/phpt.log")
phpt_failed=$(grep -cE '^(FAIL|BORK|LEAK|WARN) ' "$out/phpt.log")
# A test that cannot hold here says why in its SKIP line: counted as skipped, not passed.
phpt_skipped=$(grep -c '^SKIP ' "$out/phpt.log")
# A run that was stopped (or died) before its summary is a failure, whatever it passed so far.
grep -q '^Number of tests' "$out/phpt.log" || phpt_failed=$((phpt_failed + 1))

# One end-to-end script: its PASS and FAIL lines counted, and a run that did not reach its
# closing "NAME test done" (stopped at 10 minutes, or died) one more failure.
e2e_passed=0 e2e_failed=0
end_to_end() {  # end_to_end NAME SCRIPT
  local log=$out/$1.log p f
  timeout -k 10 600 bash "$root/tests/hosts/builtin-server/$2" "$so" 2>&1 | tee "$log"
  p=$(grep -c '^PASS ' "$log")
  f=$(grep -c '^FAIL ' "$log")
  grep -q "^$1 test done\$" "$log" || f=$((f + 1))
  junit_lines "php.$1" "$log"
  e2e_passed=$((e2e_passed + p)) e2e_failed=$((e2e_failed + f))
}
end_to_end server server_test.sh
end_to_end journal journal_test.sh
# Expiry without gc and the memory cap, in the built-in server under the machine's php.ini.
end_to_end reclaim reclaim_server_test.sh

passed=$((phpt_passed + e2e_passed))
failed=$((phpt_failed + e2e_failed))
report php "$passed" "$failed" "$phpt_skipped"
[ "$failed" = 0 ] && [ "$phpt_passed" -gt 0 ]
