#!/usr/bin/env bash
# Runs the thread-safe PHP tests: each is one or two runs of the embed host serving this folder's
# scripts from many threads with the tallowcask handler. Every run must exit 0 and leave standard
# error empty: the debug build reports leaks and failed assertions there.
#
#   php-zts/tests/run.sh HOST EXTENSION
#
# Ends with "N passed, N failed"; exits non-zero when a test failed.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
host=${1:?usage: run.sh HOST EXTENSION}
extension=${2:?usage: run.sh HOST EXTENSION}
work=$(mktemp -d "${TMPDIR:-/tmp}/tallowcask-zts-$$-XXXXXX")
trap 'rm -rf "$work"' EXIT
passed=0 failed=0

# zts NAME ARGS...: one run of the host; its output goes to $work/NAME.out and NAME.err.
zts() {
  local name=$1
  shift
  "$host" --extension "$extension" --ini session.save_handler=tallowcask \
    --ini session.gc_probability=0 "$@" >"$work/$name.out" 2>"$work/$name.err"
  local rc=$?
  if [ "$rc" != 0 ] || [ -s "$work/$name.err" ]; then
    echo "  run $name: exit $rc, standard error:"
    head -n 20 "$work/$name.err"
    return 1
  fi
}

# Script output without the host's closing line.
lines() { grep -v '^zts_host: ' "$work/$1.out"; }

# expect RUN GOT EXPECTED: what the run printed, as given, is exactly the expected lines.
expect() {
  if [ "$2" != "$3" ]; then
    echo "  run $1 printed:"
    head -n 20 <<<"$2"
    echo "  expected:"
    head -n 20 <<<"$3"
    return 1
  fi
}

check() {  # check NAME: runs test_NAME and counts it
  if "test_$1"; then
    passed=$((passed + 1))
    echo "PASS $1"
  else
    failed=$((failed + 1))
    echo "FAIL $1"
  fi
}

# Four clients whose requests never overlap, each served by all eight threads in turn: no visit
# may be lost, so every session must show each write of the others, whichever thread made it.
test_counters_add_up_across_threads() {
  zts counters --script "$here/counter.php" --then "$here/report.php" --threads 8 \
    --requests 200 --ids 4 --id-prefix count --serial-ids || return 1
  # How often a write followed another thread's varies from run to run; it must not be zero.
  expect counters "$(lines counters | sed 's/ cross=[1-9][0-9]*$/ cross=some/')" "$(for i in 0 1 2 3; do echo "id=count$i n=400 threads=8 cross=some"; done)"
}

# One client without a cookie, its visits handed round four threads: the first gets a new id in
# a cookie, and every later visit, on another thread, sends it back and finds the session.
test_cookie_set_on_one_thread_is_honoured_on_another() {
  zts cookie --script "$here/visit.php" --threads 4 --requests 3 --turns || return 1
  local id
  id=$(lines cookie | head -n 1 | sed -n 's/^t=0 cookie=- id=\([0-9a-z]\{32\}\) n=1$/\1/p')
  [ -n "$id" ] || { echo "  first visit: $(lines cookie | head -n 1)"; return 1; }
  expect cookie "$(lines cookie)" "$(echo "t=0 cookie=- id=$id n=1"
    for g in $(seq 1 11); do echo "t=$((g % 4)) cookie=$id id=$id n=$((g + 1))"; done)"
}

# Strict mode: an id the client made up is replaced by a new one, which the next visits, on
# other threads, keep.
test_strict_mode_replaces_an_invented_id() {
  zts strict --script "$here/visit.php" --threads 2 --requests 2 --turns --id-prefix invented \
    --ini session.use_strict_mode=1 || return 1
  local id
  id=$(lines strict | head -n 1 | sed -n 's/^t=0 cookie=invented0 id=\([0-9a-z]\{32\}\) n=1$/\1/p')
  [ -n "$id" ] || { echo "  first visit: $(lines strict | head -n 1)"; return 1; }
  expect strict "$(lines strict)" "$(echo "t=0 cookie=invented0 id=$id n=1"
    for g in 1 2 3; do echo "t=$((g % 2)) cookie=$id id=$id n=$((g + 1))"; done)"
}

# Eight threads read and write the same two ids at once, with values of changing sizes, while
# every twentieth request sweeps the store (nothing is old enough to go): every read must be some
# request's whole value for that id. A thread finds an id empty at most once, before its own
# first write to it.
test_concurrent_writers_never_see_torn_or_foreign_data() {
  zts writers --script "$here/writer.php" --threads 8 --requests 1000 --ids 2 --id-prefix race \
    --ini session.gc_probability=1 --ini session.gc_divisor=20 || return 1
  local bad empty
  bad=$(lines writers | grep -v '^EMPTY$')
  empty=$(lines writers | grep -c '^EMPTY$')
  [ -z "$bad" ] || { head -n 5 <<<"$bad"; return 1; }
  [ "$empty" -le 16 ] || { echo "  $empty empty reads"; return 1; }
}

# The dump saved when one host process shuts down is served by the next one.
test_dump_written_at_shutdown_is_served_by_the_next_process() {
  local dump=$work/sessions.dump args
  args=(--script "$here/counter.php" --then "$here/report.php" --threads 4 --requests 50
    --ids 4 --id-prefix kept --serial-ids --ini "tallowcask.save_path=$dump")
  zts first "${args[@]}" || return 1
  [ -s "$dump" ] || { echo "  no dump at $dump"; return 1; }
  zts second "${args[@]}" || return 1
  local n
  n=$(lines second | sed -n 's/^id=kept[0-3] n=\([0-9]*\) .*/\1/p' | sort -u)
  [ "$n" = 100 ] || { echo "  second run:"; lines second; return 1; }
}

check counters_add_up_across_threads
check cookie_set_on_one_thread_is_honoured_on_another
check strict_mode_replaces_an_invented_id
check concurrent_writers_never_see_torn_or_foreign_data
check dump_written_at_shutdown_is_served_by_the_next_process
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
