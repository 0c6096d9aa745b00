#!/usr/bin/env bash
# Runs the thread-safe PHP tests: each is one or two runs of the embed host serving this folder's
# scripts from many threads with the tallowcask handler. Every run must exit 0 and leave standard
# error empty: the debug build reports leaks and failed assertions there.
#
#   tests/hosts/embed/run.sh HOST EXTENSION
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

# The sessions one host process leaves behind (its dump, or the journal beside it) are served
# by the next one.
test_dump_written_at_shutdown_is_served_by_the_next_process() {
  local dump=$work/sessions.dump args
  args=(--script "$here/counter.php" --then "$here/report.php" --threads 4 --requests 50
    --ids 4 --id-prefix kept --serial-ids --ini "tallowcask.save_path=$dump")
  zts first "${args[@]}" || return 1
  # What the first process leaves: the dump, or the journal beside it.
  [ -s "$dump" ] || [ -s "$dump.journal" ] || { echo "  neither $dump nor its journal"; return 1; }
  zts second "${args[@]}" || return 1
  local n
  n=$(lines second | sed -n 's/^id=kept[0-3] n=\([0-9]*\) .*/\1/p' | sort -u)
  [ "$n" = 100 ] || { echo "  second run:"; lines second; return 1; }
}

# Session locking. Thirty-two threads hitting one session's counter at once: each request holds
# the session from its read to its write, so not one increment is lost; the lock table keeps
# nothing once they are done.
test_one_session_shared_by_32_threads_loses_no_update() {
  zts shared --script "$here/counter.php" --then "$here/report.php" --threads 32 \
    --requests 100 --ids 1 --id-prefix shared || return 1
  expect shared "$(lines shared | sed 's/ cross=[1-9][0-9]*$/ cross=some/')" \
    "id=shared0 n=3200 threads=32 cross=some" || return 1
  zts shared-locks --script "$here/counter.php" --then "$here/locks.php" --threads 8 \
    --requests 50 --ids 8 --own-ids || return 1
  expect shared-locks "$(lines shared-locks | sort -u)" \
    "$(printf '%s\n' 'Requests waiting for a session lock => 0' 'Session locks held now => 0')"
}

# However a request ends, its session's lock is given back: each run counts a visit in one
# session from several threads and then ends every request the same way. A lock left behind would
# make the next request wait until tallowcask.lock_wait ran out and fail to start the session,
# so the count would fall short. The runs whose requests fail exit 1 (the host counts them).
# max_execution_time runs on one thread: PHP 8.2's thread-safe build on Linux has one interval
# timer for the whole process, which another thread's request start resets.
lock_given_back_after() {  # lock_given_back_after ENDING [host options...]
  local ending=$1 name=end-$1 threads=4 requests=10 rc
  shift
  [ "$ending" != timeout ] || threads=1 requests=3
  "$host" --extension "$extension" --ini session.save_handler=tallowcask \
    --ini session.gc_probability=0 --ini tallowcask.lock_wait=2000 --ini "zts_test.ending=$ending" \
    --script "$here/ending.php" --then "$here/report.php" --threads $threads \
    --requests $requests --ids 1 --id-prefix "$ending" "$@" >"$work/$name.out" 2>"$work/$name.err"
  rc=$?
  if [ -s "$work/$name.err" ] || { [ "$rc" != 0 ] && [ "$rc" != 1 ]; }; then
    echo "  run $name: exit $rc, standard error:"
    head -n 20 "$work/$name.err"
    return 1
  fi
  if grep -q "lock ran out" "$work/$name.out"; then
    grep -m 3 "lock ran out" "$work/$name.out"
    return 1
  fi
  expect "$name" "$(lines "$name" | grep '^id=')" \
    "id=${ending}0 n=$((threads * requests)) threads=0 cross=0"
}
test_lock_given_back_at_a_normal_end() { lock_given_back_after normal; }
test_lock_given_back_after_exit() { lock_given_back_after exit; }
test_lock_given_back_after_a_fatal_error() { lock_given_back_after fatal; }
test_lock_given_back_after_an_uncaught_exception() { lock_given_back_after exception; }
test_lock_given_back_after_max_execution_time() { lock_given_back_after timeout; }
test_lock_given_back_after_the_client_went_away() { lock_given_back_after abort --abort-output; }

# A request that holds its session for a second delays the next request for that session, and
# no other session's.
test_a_slow_holder_delays_only_its_own_session() {
  zts slow --script "$here/slow.php" --threads 6 --requests 20 --ini zts_test.requests=20 || return 1
  local same other
  same=$(lines slow | sed -n 's/^same //p' | sort -n | tr '\n' ' ')
  other=$(lines slow | sed -n 's/^other //p' | sort -n | tail -n 1)
  [ "$(lines slow | grep -c '^other ')" = 118 ] || { echo "  $(lines slow | grep -c '^other ') other requests"; return 1; }
  # The holder itself waits for nothing; its follower waits the rest of the second, give or take.
  [[ $same =~ ^([0-9]+)\ ([0-9]+)\ $ ]] && [ "${BASH_REMATCH[1]}" -lt 300 ] &&
    [ "${BASH_REMATCH[2]}" -ge 600 ] || { echo "  same-session waits (ms): $same"; return 1; }
  [ "$other" -lt 300 ] || { echo "  longest wait of another session: $other ms"; return 1; }
}

# A request that cannot get the lock in tallowcask.lock_wait gets no session: session_start()
# warns and returns false, and what the script then puts in $_SESSION is never written over
# the holder's session.
test_a_lock_wait_that_runs_out_starts_no_session() {
  zts wait --script "$here/wait.php" --then "$here/show.php" --ini zts_test.show=held \
    --threads 2 --requests 1 || return 1
  local out
  out=$(lines wait)
  grep -q "Warning: session_start(): tallowcask: the wait for the session's lock ran out after 300 ms" <<<"$out" ||
    { echo "  no lock warning in:"; head -n 5 <<<"$out"; return 1; }
  expect wait "$(grep -v 'Warning' <<<"$out" | grep -v '^$')" "$(printf '%s\n' 'started=false active=false' '{"mark":"kept"}')"
}

# session_regenerate_id() gives up the old id's lock (the new id is held from then on), and
# read_and_close holds the lock only while reading.
test_regenerate_and_read_and_close_give_the_lock_up() {
  zts handover --script "$here/handover.php" --threads 6 --requests 1 || return 1
  expect handover "$(lines handover | sort)" "$(printf '%s\n' 'gone: no wait, found []' \
    'kept: no wait, found {"old":"kept"}' 'peek: no wait, found []')"
}

check counters_add_up_across_threads
check cookie_set_on_one_thread_is_honoured_on_another
check strict_mode_replaces_an_invented_id
check concurrent_writers_never_see_torn_or_foreign_data
check dump_written_at_shutdown_is_served_by_the_next_process
check one_session_shared_by_32_threads_loses_no_update
check lock_given_back_at_a_normal_end
check lock_given_back_after_exit
check lock_given_back_after_a_fatal_error
check lock_given_back_after_an_uncaught_exception
check lock_given_back_after_max_execution_time
check lock_given_back_after_the_client_went_away
check a_slow_holder_delays_only_its_own_session
check a_lock_wait_that_runs_out_starts_no_session
check regenerate_and_read_and_close_give_the_lock_up
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
