# Shared by the suite scripts: where things are, and how a suite reports its counts.
# A suite leaves its results as JUnit XML in $results/<suite>.xml, which tools/test.sh counts and
# adds up, and "PASSED FAILED SKIPPED" in $results/<suite>.count. The XML holds what the runners
# name (ctest's and run-tests.php's own JUnit, GoogleTest's, the PASS/FAIL/SKIP lines of the shell
# tests, each check()), put in $results/<suite>.parts/ as the suite runs, and one case for each
# failure the suite counted without a test to name (a failed build, a runner that died before its
# summary). A suite's exit code and its counts agree: it exits 0 only when it ran tests and none
# failed. A test that cannot hold here (root, no Wine, no browser) says why and skips: it counts
# as skipped, never as passed.
set -o pipefail  # a test run piped through tee fails when the tests do
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
results=${TALLOWCASK_RESULTS:-$root/build/results}
jobs=${JOBS:-$(nproc)}
mkdir -p "$results"
# The suite's name (tools/test.sh sets it; a suite script run by hand is named by its file), and
# the folder of its JUnit parts, emptied when the suite starts.
junit_suite=${TALLOWCASK_SUITE:-$(basename "$0" .sh)}
junit_parts=$results/$junit_suite.parts
if [ -n "${TALLOWCASK_SUITE:-}" ] || [ "$(basename "$(dirname "$0")")" = suites ]; then
  rm -rf "$junit_parts"
fi
mkdir -p "$junit_parts"

# Every compile of the suites goes through ccache when it is installed (tools/install-deps.sh
# installs it), with its cache outside the clone beside the PHP builds: a run on a machine that
# ran the suites before compiles only what changed, and the suites that build the same sources
# the same way (the phpize routes) share their objects within a run. Paths inside the checkout
# are hashed relative to it, so a clone in another folder finds the same objects.
# TALLOWCASK_CCACHE=0 compiles without it.
if [ "${TALLOWCASK_CCACHE:-1}" != 0 ] && [ -d /usr/lib/ccache ] && command -v ccache >/dev/null; then
  export CCACHE_DIR=${CCACHE_DIR:-${TALLOWCASK_CACHE:-$HOME/.cache/tallowcask}/ccache}
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
  case ":$PATH:" in *:/usr/lib/ccache:*) ;; *) export PATH=/usr/lib/ccache:$PATH ;; esac
  # The Windows cross compilers are named by the toolchain file, not looked up on PATH.
  ccache_launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
else
  ccache_launcher=()
fi

report() {  # report SUITE PASSED FAILED [SKIPPED]: the counts, and $results/SUITE.xml with them
  echo "$2 $3 ${4:-0}" >"$results/$1.count"
  python3 "$root/tools/suites/junit.py" suite "$1" "$results/$1.parts" "$results/$1.xml" \
    "$2" "$3" "${4:-0}" >/dev/null || echo "tallowcask: $1: could not write $results/$1.xml"
  echo "$1: $2 passed, $3 failed, ${4:-0} skipped"
}

# One case of the suite's JUnit: RESULT is passed, failed or skipped.
junit_case() {  # junit_case RESULT NAME [MESSAGE]
  printf '%s\t%s\t%s\t%s\n' "$1" "$junit_suite" "$2" "${3:-}" >>"$junit_parts/cases.tsv"
}

# The "PASS NAME", "FAIL NAME" and "SKIP NAME" lines of LOG, as cases of the suite's JUnit,
# of class CLASS, each named by the rest of its line.
junit_lines() {  # junit_lines CLASS LOG
  python3 "$root/tools/suites/junit.py" lines "$1" "$2" "$junit_parts/cases.tsv"
}

# Counts from a runner's closing "N passed, N failed" line, and its "SKIP NAME" lines as skipped;
# no closing line at all counts as one failure.
report_counts() {  # report_counts SUITE LOGFILE
  local line p f
  line=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$2" | tail -n 1)
  if [ -z "$line" ]; then
    report "$1" 0 1
    return
  fi
  read -r p _ f _ <<<"$line"
  report "$1" "$p" "$f" "$(grep -c '^SKIP ' "$2")"
}

# Counts from ctest's closing line ("NN% tests passed, F tests failed out of T") in LOGFILE, which
# the caller removed before this run: a missing line (no tests, a crash of ctest) is one failure.
# ctest counts a skipped test (GTEST_SKIP) among those passed and lists it as "(Skipped)": it is
# counted here as skipped.
report_ctest() {  # report_ctest SUITE LOGFILE
  local line total failed skipped
  line=$([ -f "$2" ] && grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$2" | tail -n 1)
  if [ -z "$line" ]; then
    report "$1" 0 1
    return
  fi
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
  skipped=$(grep -cE '^[[:space:]]*[0-9]+ - .*\(Skipped\)$' "$2")
  report "$1" $((total - failed - skipped)) "$failed" "$skipped"
}

# Runs a test runner that ends with "N passed, N failed", its output kept in $results/SUITE.run
# as well, and reports those counts. Returns the runner's exit code.
run_counted() {  # run_counted SUITE COMMAND...
  "${@:2}" | tee "$results/$1.run"
  local rc=${PIPESTATUS[0]}
  junit_lines "$1" "$results/$1.run"
  report_counts "$1" "$results/$1.run"
  return "$rc"
}

# Configures, builds and runs one CMake flavour's GoogleTest suite under ctest. Warnings are
# errors here. A failed configure or build counts as one failure and runs no tests.
run_cmake_suite() {  # run_cmake_suite SUITE [cmake args...]
  local suite=$1 dir=$root/build/$1
  shift
  rm -f "$dir/ctest.log"
  if ! { cmake -S "$root" -B "$dir" -DTALLOWCASK_WERROR=ON "$@" >/dev/null &&
    cmake --build "$dir" -j "$jobs"; }; then
    echo "tallowcask: $suite: the build failed; the compiler said why above"
    report "$suite" 0 1
    return 1
  fi
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --output-junit "$results/$suite.parts/ctest.xml" \
    2>&1 | tee "$dir/ctest.log")
  local rc=$? p f sk
  report_ctest "$suite" "$dir/ctest.log" >/dev/null
  read -r p f sk <"$results/$suite.count"
  # ctest failing with every counted test passed (it ran none, or died) is still a failure.
  if [ "$rc" != 0 ] && [ "$f" = 0 ]; then f=1; fi
  report "$suite" "$p" "$f" "$sk"
  [ "$rc" = 0 ] && [ "$f" = 0 ] && [ "$p" -gt 0 ]
}

# Builds the threaded server's pieces of one kind (apache/build.sh KIND) into build/SUITE, which
# it sets as $out, with the build's output in $out/build.log. A failed build shows the log's end
# and counts as one failure.
build_apache() {  # build_apache SUITE KIND
  out=$root/build/$1
  mkdir -p "$out"
  JOBS=$jobs bash "$root/apache/build.sh" "$2" "$out" >"$out/build.log" 2>&1 && return 0
  tail -n 40 "$out/build.log"
  report "$1" 0 1
  return 1
}

# The extension built once per run for the machine's PHP (php-config on PATH) into
# build/php-ext-system, for every suite that only needs it built (php, dumptool): the first
# caller builds it, the others wait on a lock and take the same build. Prints its path on the
# last line; a failed build is tried again by the next caller. Its output is in
# build/php-ext-system/build.log, whose end a failed build shows.
system_extension() {
  local dir=$root/build/php-ext-system built=$results/php-ext-system.built
  mkdir -p "$dir"
  # A suite run on its own (not by tools/test.sh, which starts each run with no results) builds
  # afresh: the sources may have changed since the last build.
  [ -n "${TALLOWCASK_RESULTS:-}" ] || rm -f "$built"
  (
    flock 9
    if [ ! -f "$built" ] || [ ! -f "$dir/tallowcask.so" ]; then
      bash "$root/tools/build-php-ext.sh" php-config "$dir" >/dev/null && touch "$built"
    fi
  ) 9>"$dir.lock" || return 1
  echo "$dir/tallowcask.so"
}

# The core's default build without the tests in build/core, for the suites that take a program
# of it (dumptool: tallowcask-dump; smoke: the stand-in host and its module): they take turns on
# a lock, so that the libraries they share compile once. Prints the build folder on its last
# line. A failed build shows the compiler's output.
core_build() {  # core_build TARGET...
  local dir=$root/build/core
  mkdir -p "$dir"
  (
    flock 9
    cmake -S "$root" -B "$dir" -DTALLOWCASK_TESTS=OFF -DTALLOWCASK_WERROR=ON >/dev/null &&
      cmake --build "$dir" -j "$jobs" --target "$@" >&2
  ) 9>"$dir.lock" || return 1
  echo "$dir"
}

# The project's .deb (tools/build-deb.sh) built once per run into build/deb, for every suite
# that takes it (install checks what it holds, the host suites unpack it, system installs it):
# the first caller builds it, the others wait on a lock and take the same file. Run on its own (not
# by tools/test.sh), a suite builds it again only when a file of the checkout is newer. Prints its
# path on the last line; a failed build is tried again by the next caller.
project_deb() {
  local dir=$root/build/deb built=$results/deb.built deb
  deb=$dir/php8.2-tallowcask_$(ext_version)_amd64.deb
  mkdir -p "$dir"
  # No limit on the wait: on two busy cores the build may take longer than any fixed one, and
  # the suite's own timeout (tools/test.sh) bounds a hang.
  (
    flock 9
    if [ -f "$built" ] && [ -f "$deb" ]; then exit 0; fi
    if [ -z "${TALLOWCASK_RESULTS:-}" ] && [ -f "$deb" ] && [ -z "$(find "$root" \( -path "$root/build" \
      -o -path "$root/.git" \) -prune -o -type f -newer "$deb" -print -quit)" ]; then exit 0; fi
    JOBS=$jobs bash "$root/tools/build-deb.sh" "$dir" >/dev/null && touch "$built"
  ) 9>"$dir.lock" || return 1
  echo "$deb"
}

# The extension's version, as php/php_tallowcask.h defines it.
ext_version() {
  sed -n 's/^#define PHP_TALLOWCASK_VERSION "\(.*\)"$/\1/p' "$root/php/php_tallowcask.h"
}

# A suite that is a list of checks starts with this: a fresh folder DIR ($out) for their logs,
# and none counted yet.
start_checks() {  # start_checks DIR
  out=$1
  rm -rf "$out"
  mkdir -p "$out"
  passed=0 failed=0 skipped=0
}

# A check of such a suite that cannot hold here: it says why and counts as skipped.
skip_check() {  # skip_check NAME WHY
  skipped=$((skipped + 1))
  echo "SKIP $1: $2"
  junit_case skipped "$1" "$2"
}

# One counted check of a suite that is a list of them (install, system, smoke): COMMAND's output
# goes to $out/NAME.log (the suite sets out), and a failure shows the log's end. It counts in the
# suite's passed and failed.
check() {  # check NAME COMMAND...
  local log=$out/$(tr -c "A-Za-z0-9.\n" - <<<"$1").log t0=$SECONDS
  if "${@:2}" >"$log" 2>&1; then
    passed=$((passed + 1))
    echo "PASS $1 ($((SECONDS - t0)) s)"
    junit_case passed "$1"
  else
    failed=$((failed + 1))
    echo "FAIL $1 ($((SECONDS - t0)) s); the end of $log:"
    tail -n 30 "$log" | sed 's/^/  /'
    junit_case failed "$1" "see $log"
  fi
}
