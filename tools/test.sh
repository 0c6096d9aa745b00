#!/usr/bin/env bash
# Sets up and runs every test suite, in parallel, and ends with "N passed, N failed", after a line
# "N skipped" (tests that cannot hold on this machine, each saying why in its suite's log). The
# counts are those of the suites' JUnit files, build/results/SUITE.xml (tools/suites/common.sh).
# TALLOWCASK_SUITES="native tsan" runs a chosen few; the default is all of tools/suites/.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [ "${TALLOWCASK_SKIP_DEPS:-0}" != 1 ]; then
  if ! bash tools/install-deps.sh; then
    echo "tallowcask: test: could not install the packages (tools/install-deps.sh said why above);"
    echo "tallowcask: test: fix that, or set TALLOWCASK_SKIP_DEPS=1 when they are installed"
    echo "0 passed, 1 failed"
    exit 1
  fi
fi

if ! command -v python3 >/dev/null; then
  echo "tallowcask: test: the suites' results are counted with python3, which is not installed;"
  echo "tallowcask: test: run tools/install-deps.sh (or apt-get install python3)"
  echo "0 passed, 1 failed"
  exit 1
fi

export TALLOWCASK_RESULTS=$root/build/results
rm -rf "$TALLOWCASK_RESULTS"
mkdir -p "$TALLOWCASK_RESULTS"
default_suites=$(cd tools/suites && ls *.sh | grep -v '^common.sh$' | sed 's/\.sh$//' | tr '\n' ' ')
suites=(${TALLOWCASK_SUITES:-$default_suites})

# On a small machine the suites share its cores; each still builds with all of them. Each suite
# prints one line as it starts and one as it ends, with its time and result; its log is
# build/results/SUITE.log. A suite still running after TALLOWCASK_SUITE_TIMEOUT seconds (default
# 70 minutes, well above the longest suite's time on a new two-core machine with nothing cached,
# which docs/testing.md gives) is stopped, with everything it started, and fails: a hang never
# stalls CI.
suite_timeout=${TALLOWCASK_SUITE_TIMEOUT:-4200}
# A suite whose script says "# tallowcask-suite: alone" changes what the others would see (it
# installs into the machine's PHP): it runs after them, on its own.
started=$(date +%s)
# A suite's counts, "PASSED FAILED SKIPPED", from its JUnit file.
suite_counts() {  # suite_counts SUITE
  python3 tools/suites/junit.py count "$TALLOWCASK_RESULTS/$1.xml"
}
# One failed case more in a suite's JUnit file, for a failure none of its tests names.
junit_fail() {  # junit_fail SUITE NAME MESSAGE
  python3 tools/suites/junit.py fail "$TALLOWCASK_RESULTS/$1.xml" "$1" "$1: $2" "$3" ||
    echo "tallowcask: test: could not write $TALLOWCASK_RESULTS/$1.xml" >&2
}
clock() { local s=$(($(date +%s) - started)); printf '%02d:%02d' $((s / 60)) $((s % 60)); }
run_suite() {  # run_suite SUITE: runs it, prints its start and end lines
  local suite=$1 t0 rc p f sk counts result
  t0=$(date +%s)
  echo "[$(clock)] $suite: started"
  TALLOWCASK_SUITE=$suite timeout -k 30 "$suite_timeout" bash "tools/suites/$suite.sh" \
    >"$TALLOWCASK_RESULTS/$suite.log" 2>&1
  rc=$?
  if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
    echo "tallowcask: suite $suite stopped after $suite_timeout s (TALLOWCASK_SUITE_TIMEOUT)" \
      >>"$TALLOWCASK_RESULTS/$suite.log"
  fi
  echo "$rc" >"$TALLOWCASK_RESULTS/$suite.rc"
  if [ ! -s "$TALLOWCASK_RESULTS/$suite.count" ] || [ ! -s "$TALLOWCASK_RESULTS/$suite.xml" ]; then
    junit_fail "$suite" "left no results" "the suite ended (exit $rc) without its counts: see $suite.log"
  elif [ "$rc" != 0 ] && read -r p f sk < <(suite_counts "$suite") && [ "$f" = 0 ]; then
    # A suite that failed (or was stopped) with none of its counted tests failed still counts one
    # failure, so that the closing line never says "0 failed" for a run that failed.
    junit_fail "$suite" "exit $rc" "the suite exited with $rc, none of its tests failed: see $suite.log"
  fi
  if read -r p f sk < <(suite_counts "$suite"); then
    counts="$p passed, $f failed, $sk skipped"
  else
    counts="no counts" f=1
  fi
  if [ "$rc" = 0 ] && [ "$f" = 0 ]; then result=ok; else result="FAILED (exit $rc)"; fi
  # The suite's CPU time (its processes' user + system seconds) says where a small machine's
  # time goes, which its wall time beside the others does not.
  local cpu
  times >"$TALLOWCASK_RESULTS/$suite.times"
  cpu=$(awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%d", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$TALLOWCASK_RESULTS/$suite.times")
  echo "$cpu" >"$TALLOWCASK_RESULTS/$suite.cpu"
  echo "[$(clock)] $suite: $result in $(($(date +%s) - t0)) s (cpu $cpu s), $counts"
}
alone=()
for suite in "${suites[@]}"; do
  if grep -qx '# tallowcask-suite: alone' "tools/suites/$suite.sh" 2>/dev/null; then
    alone+=("$suite")
  else
    run_suite "$suite" &
  fi
done
wait
for suite in "${alone[@]}"; do
  (run_suite "$suite")  # a subshell of its own, so that its CPU time is its own
done

passed=0 failed=0 skipped=0 broken=0
for suite in "${suites[@]}"; do
  rc=$(cat "$TALLOWCASK_RESULTS/$suite.rc" 2>/dev/null || echo 1)
  read -r p f sk < <(suite_counts "$suite") || { p=0 f=1 sk=0; }
  # (run_suite added a failure to the file of a suite that failed without one.)
  if [ "$rc" != 0 ] && [ "$f" = 0 ]; then f=1; fi
  if [ "$rc" != 0 ] || [ "$f" != 0 ]; then
    broken=1
    echo "=== $suite failed (exit $rc); last lines of its log:"
    tail -n 60 "$TALLOWCASK_RESULTS/$suite.log"
  fi
  echo "suite $suite: $p passed, $f failed, $sk skipped"
  passed=$((passed + p))
  failed=$((failed + f))
  skipped=$((skipped + sk))
done
# The suites' CPU seconds together: divided by a machine's cores, the least a run can take there.
echo "cpu $(cat "$TALLOWCASK_RESULTS"/*.cpu 2>/dev/null | awk '{ s += $1 } END { print s + 0 }') s, all suites together"
# Skipped tests are neither passed nor failed: their SKIP lines in the suites' logs say why.
echo "$skipped skipped"
echo "$passed passed, $failed failed"
[ "$broken" = 0 ] && [ "$failed" = 0 ]
