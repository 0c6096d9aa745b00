#!/usr/bin/env bash
# The extension under AddressSanitizer and LeakSanitizer, in PHP's debug build with them
# (build.sh asan: PHP cached, the extension and the embed host): long runs of
# tests/hosts/embed/churn.php in the CLI in several set-ups, the thread-safe tests of
# tests/hosts/embed/run.sh in the host, then the .phpt tests PHP's run-tests.php can run there.
# A run passes when it exits 0, prints its closing "churn: N rounds, 0 failed checks" and leaves
# standard error empty: the sanitizers' reports, PHP's own "leaked" lines (debug build, Zend's
# allocator on) and any warning go there.
#
#   php-zts/asan-test.sh [BUILDROOT]   (default: build/ in the checkout)
#
# Environment: JOBS; TALLOWCASK_CHURN_ROUNDS (rounds of each churn run, default 10000).
# Ends with "N passed, N failed"; exits non-zero when anything failed.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
out=${1:-$root/build}/php-asan
rounds=${TALLOWCASK_CHURN_ROUNDS:-10000}
mkdir -p "$out"
out=$(cd "$out" && pwd)
passed=0 failed=0

if ! prefix=$(bash "$here/build.sh" asan "$out" 2>"$out/build.log" | tail -n 1); then
  tail -n 40 "$out/build.log"
  echo "0 passed, 1 failed"
  exit 1
fi
php=$prefix/bin/php
so=$out/ext/tallowcask.so
work=$(mktemp -d "${TMPDIR:-/tmp}/tallowcask-asan-$$-XXXXXX")
trap 'rm -rf "$work"' EXIT

# Every report ends the run with a failure; leaks are looked for when the process exits.
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0
export LSAN_OPTIONS=exitcode=23

# churn NAME ZEND_ALLOC INI ARGS...: one run of tests/hosts/embed/churn.php with php.ini INI (- for none);
# ARGS are the PHP settings, then "--", then churn.php's own arguments. ZEND_ALLOC 0 hands
# PHP's request memory to malloc, so LeakSanitizer sees it too; 1 keeps Zend's allocator,
# whose debug build reports leaks itself.
churn() {
  local name=$1 zend_alloc=$2 ini=(-n) settings=() t0 rc
  [ "$3" = - ] || ini=(-c "$3")
  shift 3
  while [ $# -gt 0 ] && [ "$1" != -- ]; do settings+=(-d "$1"); shift; done
  shift
  t0=$(date +%s)
  USE_ZEND_ALLOC=$zend_alloc timeout -k 10 600 "$php" "${ini[@]}" -d "extension=$so" \
    -d session.save_handler=tallowcask -d session.use_cookies=0 -d session.cache_limiter= \
    -d session.gc_probability=0 "${settings[@]}" "$root/tests/hosts/embed/churn.php" "$rounds" "$@" \
    >"$work/$name.out" 2>"$work/$name.err"
  rc=$?
  # A notice the run may rightly give (ALLOWED, an extended regular expression) is no failure.
  if [ -n "${ALLOWED:-}" ]; then
    grep -Ev "$ALLOWED" "$work/$name.err" >"$work/$name.err.rest" || true
    mv "$work/$name.err.rest" "$work/$name.err"
  fi
  # The verdict goes to a file too: a run in the background counts as well.
  if [ "$rc" = 0 ] && [ ! -s "$work/$name.err" ] &&
    grep -qx "churn: $rounds rounds, 0 failed checks" "$work/$name.out"; then
    echo PASS >>"$work/verdicts"
    echo "PASS churn $name ($rounds rounds, $(($(date +%s) - t0)) s)"
  else
    echo FAIL >>"$work/verdicts"
    echo "FAIL churn $name: exit $rc; output and standard error:"
    head -n 20 "$work/$name.out"
    head -n 60 "$work/$name.err"
  fi
}

cap=tallowcask.max_memory=256K
dump=$work/sessions.dump
# In memory only, under a cap that evicts, locking on.
churn memory-capped 0 - "$cap" tallowcask.locking=1 --
# The journal and dump beside it, the cap and locking; then a restart over the same files that
# finds the sessions the first run kept.
churn journal-capped 0 - "$cap" tallowcask.locking=1 "tallowcask.save_path=$dump" -- "$work/kept"
churn journal-restart 0 - "$cap" tallowcask.locking=1 "tallowcask.save_path=$dump" -- "$work/kept"
# Two processes on one save_path at once, each taking in what the other journals. On a busy
# machine they may overlap for longer than the 30 s after which each says so, once.
overlap='^tallowcask: processes [0-9]+ and [0-9]+ have both served sessions from .* for over 30 s: '
ALLOWED=$overlap TALLOWCASK_CHURN_SHARED=1 churn shared-first 0 - tallowcask.locking=1 \
  "tallowcask.save_path=$work/shared.dump" -- >"$work/shared-first.log" &
ALLOWED=$overlap TALLOWCASK_CHURN_SHARED=1 churn shared-second 0 - tallowcask.locking=1 \
  "tallowcask.save_path=$work/shared.dump" -- >"$work/shared-second.log"
wait
cat "$work/shared-first.log" "$work/shared-second.log"
# A new process loads what both left on disk; gc empties it.
rounds=0 churn shared-after 0 - tallowcask.locking=1 "tallowcask.save_path=$work/shared.dump" --
# Zend's allocator with its own leak report, no cap, locking off, the journal.
churn journal-zend-alloc 1 - tallowcask.locking=0 "tallowcask.save_path=$work/other.dump" --
# Debian's production php.ini (probabilistic gc at each start among them), in memory.
ini=/usr/lib/php/8.2/php.ini-production
if [ -f "$ini" ]; then
  churn debian-ini 1 "$ini" "$cap" tallowcask.locking=1 --
fi

passed=$(grep -c PASS "$work/verdicts") failed=$(grep -c FAIL "$work/verdicts")

# The thread-safe tests of tests/hosts/embed/run.sh, in the embed host: many request threads in
# one process, threads that end holding a lock, requests stopped half way.
timeout -k 10 900 bash "$root/tests/hosts/embed/run.sh" "$out/zts_host" "$so" | tee "$work/zts.log"
zts_rc=${PIPESTATUS[0]}
line=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$work/zts.log" | tail -n 1)
if [ -n "$line" ]; then
  read -r p _ f _ <<<"$line"
  passed=$((passed + p)) failed=$((failed + f))
fi
# A run that was stopped, or failed with none of its counted tests failed, is one failure more.
if [ -z "$line" ] || { [ "$zts_rc" != 0 ] && [ "${f:-0}" = 0 ]; }; then failed=$((failed + 1)); fi

# The .phpt tests, each in a copy (run-tests.php writes beside them), which run-tests.php runs
# in the machine's PHP when there is one (quicker than under ASan). Left out: the one that runs
# PHP as another user, who cannot reach this PHP in the cache.
runner=$(command -v php || echo "$php")
cp -r "$root/php/tests" "$work/tests"
rm -f "$work/tests/save_path_unwritable.phpt"
# The one that builds a 200,000-session dump takes many minutes under the tracked allocator:
# it runs with Zend's, whose debug build reports leaks, and room for the dump it builds.
mkdir "$work/tests-zend"
cp "$work/tests/child.inc" "$work/tests-zend/"
mv "$work/tests/gc_memory_limit.phpt" "$work/tests-zend/"

phpts() {  # phpts DIR RUN-TESTS-OPTIONS...: runs the .phpt tests of DIR and counts them
  local dir=$1 log=$work/$1.log p f
  shift
  (cd "$work" && TEST_PHP_EXECUTABLE=$php NO_INTERACTION=1 timeout -k 10 900 \
    "$runner" -n "$out/ext/src/run-tests.php" -n -d "extension=$so" -q --no-color --show-diff \
    --set-timeout 300 "$@" "$dir/") 2>&1 | tr '\r' '\n' >"$log"
  grep -E '^(PASS|FAIL|BORK|LEAK|WARN|SKIP) ' "$log"
  grep -A40 '^========DIFF' "$log" | head -n 80
  p=$(grep -c '^PASS ' "$log")
  f=$(grep -cE '^(FAIL|BORK|LEAK|WARN|SKIP) ' "$log")
  grep -q '^Number of tests' "$log" || f=$((f + 1))
  [ "$p" -gt 0 ] || f=$((f + 1))
  passed=$((passed + p)) failed=$((failed + f))
}
# --asan: USE_ZEND_ALLOC=0 with PHP's tracked allocator, which keeps memory_limit.
phpts tests --asan -j"${JOBS:-2}"
phpts tests-zend -d memory_limit=1G

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
