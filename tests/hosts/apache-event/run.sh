#!/usr/bin/env bash
# End-to-end tests of the threaded server: Apache httpd's event MPM, one process of many threads,
# serving the example site and this folder's pages with the tallowcask handler, driven by curl on
# loopback. Each test starts servers of its own (apache/server.sh) in a scratch folder and stops
# them; every request and every wait is bounded.
#
#   tests/hosts/apache-event/run.sh BUILD [TEST...]     BUILD: an apache/build.sh output folder
#
# Ends with "N passed, N failed"; exits non-zero when a test failed. Tests listed in
# APACHE_KNOWN_FAILING (names, space-separated) still run and are reported as "KNOWN-FAIL" or
# "FIXED", without counting as failures. APACHE_TESTS_KEEP=1 keeps the scratch folder (servers'
# configurations and logs).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
apache=$root/apache
build=$(cd "${1:?usage: run.sh BUILD [TEST...]}" && pwd)
shift
known_failing=" $(echo ${APACHE_KNOWN_FAILING:-}) "
threads=25
work=$(mktemp -d "${TMPDIR:-/tmp}/tallowcask-apache-$$-XXXXXX")
chmod 755 "$work"
docroot=$work/docroot
mkdir -p "$docroot" "$work/jars"
# locks.php reads the lock figures as the embed host's tests do.
cp "$root"/examples/*.php "$here"/*.php "$root/tests/hosts/embed/locks.php" "$docroot/"
chmod -R a+rX "$docroot"
passed=0 failed=0

# Tests run in subshells: the servers they started are listed in a file, for the last clean-up.
cleanup() {
  local dir
  while read -r dir; do
    bash "$apache/server.sh" stop "$dir" >/dev/null 2>&1
  done < <(sort -u "$work/started" 2>/dev/null)
  if [ -n "${APACHE_TESTS_KEEP:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 143' TERM INT

note() { echo "  $*"; }

# serve NAME [init options...]: a new server in $work/NAME, started on a free loopback port.
serve() {
  local name=$1 dir=$work/$1 try port
  shift
  for try in 1 2 3 4 5; do
    # Below the system's ephemeral ports (32768 up), which the clients' own connections take.
    port=$((20000 + (RANDOM * 7 + $$ + try) % 12000))
    ! ss -Htln "sport = :$port" 2>/dev/null | grep -q . || continue
    rm -rf "$dir"
    bash "$apache/server.sh" init "$dir" --port "$port" --build "$build" --docroot "$docroot" \
      --threads "$threads" "$@" || return 1
    echo "$dir" >>"$work/started"
    # A test may define before_start to change the server's files between init and start.
    if declare -F before_start >/dev/null; then before_start "$dir"; fi
    if bash "$apache/server.sh" start "$dir" 2>"$work/start.err"; then return 0; fi
    grep -qs 'Address already in use' "$dir/error.log" "$work/start.err" || break
  done
  note "server $name did not start: $(cat "$work/start.err")"
  tail -n 20 "$dir/error.log" 2>/dev/null | sed 's/^/    /'
  return 1
}

ctl() { bash "$apache/server.sh" "$1" "$work/$2"; }  # ctl COMMAND NAME
url() { echo "http://127.0.0.1:$(cat "$work/$1/port")/$2"; }
child_pids() { ctl children "$1"; }

# hit NAME CLIENT COUNT [PAGE]: COUNT requests of CLIENT on one keep-alive connection; prints each
# answer's first line, then "connects=N", the connections curl opened for them.
hit() {
  local name=$1 client=$2 count=$3 page=${4:-count.php} target i
  target=$(url "$name" "$page")
  local urls=()
  for ((i = 0; i < count; i++)); do urls+=("$target"); done
  curl -s --max-time 60 --retry 3 --retry-connrefused -H "X-Client: $client" \
    -b "$work/jars/$client" -c "$work/jars/$client" -w 'connects=%{num_connects}\n' "${urls[@]}" |
    awk '/^connects=/ { c += substr($0, 10); next } { print } END { print "connects=" c }'
}

# counts_from FIRST LAST OUTPUT: OUTPUT's answers are exactly n=FIRST .. n=LAST, in order, all
# from one process.
counts_from() {
  local got want
  got=$(grep -v '^connects=' <<<"$3" | sed 's/ pid=[0-9]*$//')
  want=$(seq "$1" "$2" | sed 's/^/n=/')
  if [ "$got" != "$want" ]; then
    note "expected n=$1..n=$2, got: $(head -c 300 <<<"$got" | tr '\n' ' ')"
    return 1
  fi
  local pids
  pids=$(grep -o 'pid=[0-9]*' <<<"$3" | sort -u | wc -l)
  [ "$pids" -le 1 ] || { note "answers came from $pids processes"; return 1; }
}

# count_of NAME CLIENT: the next count the client's session gives (one request).
count_of() { hit "$1" "$2" 1 | sed -n 's/^n=\([0-9]*\).*/\1/p'; }

# clean_log NAME [ALLOWED]: the server's error log holds no warning, crash, leak or notice of
# tallowcask, but for lines matching the extended regular expression ALLOWED, and a server run
# under AddressSanitizer left no report (apache/server.sh).
clean_log() {
  local bad report
  for report in "$work/$1"/asan/report*; do
    [ -f "$report" ] || continue
    note "a sanitizer report of $1 ($report):"
    grep -m 12 -E 'ERROR|SUMMARY|^    #[0-9]' "$report" | sed 's/^/    /'
    return 1
  done
  bad=$(grep -E 'PHP (Warning|Fatal|Notice)|[Ll]eak|Segmentation|exit signal|AH00052|tallowcask:' \
    "$work/$1/error.log")
  [ -z "${2:-}" ] || bad=$(grep -Ev "$2" <<<"$bad")
  [ -z "$bad" ] || { note "error log of $1:"; head -n 10 <<<"$bad" | sed 's/^/    /'; return 1; }
}

# wait_for SECONDS CMD...: polls CMD until it succeeds, at most SECONDS.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# --- the server itself ---

# The server is one process of many threads, and it counts one client's visits exactly, whether
# they come on one keep-alive connection or each on a new one.
test_one_client_counts_exactly_across_keep_alive_and_new_connections() {
  serve keepalive || return 1
  local pids nlwp out i
  pids=$(child_pids keepalive)
  [ "$(wc -l <<<"$pids")" = 1 ] || { note "server processes: $pids"; return 1; }
  nlwp=$(ps -o nlwp= -p "$pids" | tr -d ' ')
  [ "$nlwp" -gt "$threads" ] || { note "the server process has $nlwp threads"; return 1; }
  out=$(hit keepalive solo 200)
  counts_from 1 200 "$out" || return 1
  [ "$(tail -n 1 <<<"$out")" = connects=1 ] || { note "200 requests took $(tail -n 1 <<<"$out")"; return 1; }
  out=$(for i in $(seq 30); do hit keepalive solo 1; done)
  counts_from 201 230 "$out" || return 1
  [ "$(grep -c '^connects=1$' <<<"$out")" = 30 ] || { note "new connections: $out"; return 1; }
  [ "$(child_pids keepalive)" = "$pids" ] || { note "the server process changed"; return 1; }
  ctl stop keepalive && clean_log keepalive
}

# Many clients at once, each with its own cookie and several connections: every client's count
# is exact and in order, and the one process served them all.
test_parallel_clients_each_count_exactly() {
  serve parallel --access-log || return 1
  local c conn pids=()
  for c in $(seq 1 30); do
    (for conn in 1 2 3 4; do hit parallel "p$c" 25; done >"$work/parallel-$c.out") &
    pids+=($!)
  done
  wait "${pids[@]}"
  local bad=0
  for c in $(seq 1 30); do
    counts_from 1 100 "$(cat "$work/parallel-$c.out")" || { note "client p$c"; bad=1; }
  done
  [ "$bad" = 0 ] || return 1
  # Requests of one client went to more than one thread: its session was handed between threads.
  local crossed
  crossed=$(awk '$3 ~ /^p/ { if (last[$3] != "" && last[$3] != $2) n++; last[$3] = $2 } END { print n + 0 }' \
    "$work/parallel/access.log")
  [ "$crossed" -gt 0 ] || { note "no client was ever served by a second thread"; return 1; }
  [ "$(awk '{ print $1 }' "$work/parallel/access.log" | sort -u | wc -l)" = 1 ] ||
    { note "requests were served by several processes"; return 1; }
  ctl stop parallel && clean_log parallel
}

# One session written once, then read by as many requests at once as the server has threads,
# each holding its thread a while: every thread of the process reads the same session.
test_every_thread_sees_a_session() {
  serve threads --access-log || return 1
  local out i pids=()
  out=$(hit threads shared 3)
  counts_from 1 3 "$out" || return 1
  for i in $(seq "$threads"); do
    (hit threads shared 1 "peek.php?ms=1500" >"$work/peek-$i.out") &
    pids+=($!)
  done
  wait "${pids[@]}"
  local seen tids
  seen=$(cat "$work"/peek-*.out | grep -c '^n=3$')
  [ "$seen" = "$threads" ] || { note "$seen of $threads readers saw the session"; return 1; }
  tids=$(awk '$6 ~ /^\/peek.php/ { print $2 }' "$work/threads/access.log" | sort -u | wc -l)
  [ "$tids" = "$threads" ] || { note "the readers ran on $tids threads, not $threads"; return 1; }
  ctl stop threads && clean_log threads
}

# --- restarts ---

# Before a restart: five counting clients at 3, one signed-in visitor, one destroyed session.
restart_prepare() {  # restart_prepare NAME
  local c out
  for c in 1 2 3 4 5; do
    out=$(hit "$1" "r$c" 3)
    counts_from 1 3 "$out" || return 1
  done
  curl -s --max-time 10 -b "$work/jars/ada" -c "$work/jars/ada" -o /dev/null "$(url "$1" signin.php)" &&
    curl -s --max-time 10 -b "$work/jars/ada" -c "$work/jars/ada" -o /dev/null \
      -d action=signin -d name=Ada "$(url "$1" signin.php)" || return 1
  signed_in "$1" || { note "signing in did not work"; return 1; }
  counts_from 1 2 "$(hit "$1" gone 2)" || return 1
  # The destroyed session's cookie stays in the jar: it must never find the session again.
  cp "$work/jars/gone" "$work/jars/gone.kept"
  hit "$1" gone 1 count.php?destroy=1 | grep -q '^destroyed$' || { note "destroy failed"; return 1; }
  cp "$work/jars/gone.kept" "$work/jars/gone"
}

signed_in() { curl -s --max-time 10 -b "$work/jars/ada" "$(url "$1" signin.php)" | grep -q 'data-name="Ada"'; }

# After a restart: round ROUND of the clients go on from where they were (3 requests a round),
# Ada is still signed in, and the destroyed session is still gone.
restart_check() {  # restart_check NAME ROUND
  local c out first=$((3 * $2 + 1))
  for c in 1 2 3 4 5; do
    out=$(hit "$1" "r$c" 3)
    counts_from "$first" $((first + 2)) "$out" || { note "client r$c after restart $2"; return 1; }
  done
  signed_in "$1" || { note "Ada is no longer signed in after restart $2"; return 1; }
  cp "$work/jars/gone.kept" "$work/jars/gone"
  out=$(count_of "$1" gone)
  [ "$out" = 1 ] || { note "the destroyed session came back after restart $2 (count $out)"; return 1; }
  cp "$work/jars/gone.kept" "$work/jars/gone"
}

# restart_kind NAME HOW [init options]: two rounds of HOW, each checked.
restart_kind() {
  local name=$1 how=$2 round
  shift 2
  serve "$name" "$@" || return 1
  restart_prepare "$name" || return 1
  for round in 1 2; do
    "$how" "$name" || { note "$how failed in round $round"; return 1; }
    restart_check "$name" "$round" || return 1
  done
  ctl stop "$name" && clean_log "$name"
}

graceful() { ctl graceful "$1"; }
full_restart() { ctl restart "$1"; }
stop_start() { ctl stop "$1" && ctl start "$1"; }
# New connections until the process has served its MaxConnectionsPerChild and a new one serves.
recycle() {
  local old i
  old=$(child_pids "$1")
  for i in $(seq 40); do
    curl -s --max-time 10 --retry 3 --retry-connrefused -o /dev/null "$(url "$1" plain.php)"
    [ "$(child_pids "$1")" = "$old" ] || break
  done
  wait_for 30 renewed_child "$1" "$old"
}
renewed_child() { local now; now=$(child_pids "$1"); [ -n "$now" ] && ! grep -qxF "$2" <<<"$now"; }
# The serving process killed outright as soon as the last write is answered (every answered
# change is in the shared mapping already): Apache starts a new one.
kill_child() {
  local old
  old=$(child_pids "$1")
  kill -KILL $old
  wait_for 30 renewed_child "$1" "$old" && wait_for 30 answers "$1"
}
answers() { curl -s -o /dev/null --max-time 2 "$(url "$1" plain.php)"; }

test_sessions_survive_graceful_restart() { restart_kind graceful graceful; }
test_sessions_survive_restart() { restart_kind restart full_restart; }
test_sessions_survive_stop_and_start() { restart_kind stopstart stop_start; }
test_sessions_survive_child_recycling() { restart_kind recycling recycle --max-connections-per-child 20; }
test_sessions_survive_kill_of_the_serving_process() { restart_kind killed kill_child; }

# Every command takes the server's folder relative to the current one, as a user types it: the
# server stops when told (and is gone), starts, restarts and keeps counting its sessions.
test_commands_take_a_folder_relative_to_the_current_one() {
  serve relative || return 1
  counts_from 1 2 "$(hit relative rel 2)" || return 1
  cd "$work" || return 1
  local step pid
  for step in stop start restart graceful; do
    bash "$apache/server.sh" "$step" relative || { note "server.sh $step relative failed"; return 1; }
  done
  counts_from 3 4 "$(hit relative rel 2)" || return 1
  [ -n "$(bash "$apache/server.sh" children relative)" ] || { note "children relative: none"; return 1; }
  pid=$(cat relative/httpd.pid)
  bash "$apache/server.sh" stop relative || { note "the last server.sh stop relative failed"; return 1; }
  ! kill -0 "$pid" 2>/dev/null || { note "Apache (pid $pid) still runs after stop"; return 1; }
  clean_log relative
}

# --- processes and messages ---

# A server configured with two processes serves both, and no tallowcask: line tells the operator
# to serve from a single process (tallowcask_info() and phpinfo() say which processes share the
# store).
test_two_server_processes_get_no_single_process_notice() {
  serve two --servers 2 || return 1
  local i
  for i in $(seq 10); do hit two "two$i" 2 >/dev/null || { note "visit $i not counted"; return 1; }; done
  ctl stop two
  if grep -q 'serve from a single process' "$work/two/error.log"; then
    note "notice: $(grep -m 1 'serve from a single process' "$work/two/error.log" | cut -c 1-200)"
    return 1
  fi
}

# The dump's folder cannot be written: the store file cannot be made there, so no session is
# started (nothing could be kept), the pages are served on, and the server process says why in
# Apache's error log.
test_failed_save_reaches_the_error_log() {
  before_start() {
    chown root: "$1/state" 2>/dev/null
    chmod 555 "$1/state"
  }
  # The state folder inside the server's: a start tried again on another port begins afresh.
  serve unwritable || return 1
  hit unwritable u 3 >/dev/null
  ctl stop unwritable
  grep -qE 'tallowcask: the session store file .*\.store cannot be opened' "$work/unwritable/error.log" || {
    note "nothing about the store file in the error log:"
    tail -n 5 "$work/unwritable/error.log" | sed 's/^/    /'
    return 1
  }
}

# --- locking (when the extension has it) ---

# one_session_from_many NAME CONNECTIONS REQUESTS: client one's first visit, then CONNECTIONS
# connections at once on its cookie, REQUESTS requests each; the count must end exactly
# CONNECTIONS x REQUESTS above that visit. Each connection gets a copy of the jar: curl rewrites
# its jar when it ends, and another connection starting then would read a half-written one and
# send no cookie.
one_session_from_many() {
  local name=$1 connections=$2 requests=$3 i n pids=()
  counts_from 1 1 "$(hit "$name" one 1)" || return 1
  for i in $(seq "$connections"); do
    cp "$work/jars/one" "$work/jars/one-$i"
    (hit "$name" "one-$i" "$requests" >"$work/$name-$i.out") &
    pids+=($!)
  done
  wait "${pids[@]}"
  n=$(count_of "$name" one)
  [ "$n" = $((connections * requests + 2)) ] || {
    note "$connections x $requests increments after 1 ended at $((n - 1)), not $((connections * requests + 1))"
    return 1
  }
}

# Fifty connections on one cookie at once: with per-session locking no update is lost.
test_one_cookie_from_many_connections_loses_no_update() {
  local so=$build/ext/tallowcask.so php
  php=$(cat "$build/php-prefix")/bin/php
  if [ "$("$php" -n -d "extension=$so" -r 'echo ini_get("tallowcask.locking") === false ? "no" : "yes";')" != yes ]; then
    skipped=1
    return 0
  fi
  serve locking || return 1
  one_session_from_many locking 50 20 && ctl stop locking && clean_log locking
}

# Thirty-two connections on one cookie at once, a hundred requests each: every request holds the
# session from its read to its write, so the count ends exactly 3,200 above where it started.
test_one_session_from_32_connections_ends_at_exactly_3200_more() {
  serve shared --ini tallowcask.lock_wait=10000 || return 1
  one_session_from_many shared 32 100 && ctl stop shared && clean_log shared
}

# millis_of NAME CLIENT PAGE: the time one request of CLIENT for PAGE takes, in milliseconds.
millis_of() {
  curl -s -o /dev/null --max-time 30 -b "$work/jars/$2" -c "$work/jars/$2" \
    -w '%{time_total}\n' "$(url "$1" "$3")" | awk '{ printf "%d\n", $1 * 1000 }'
}

# holding NAME N: at least N session locks are held in server NAME now (locks.php).
holding() {
  local held
  held=$(curl -s --max-time 10 "$(url "$1" locks.php)" | sed -n 's/^Session locks held now => //p')
  [ "${held:-0}" -ge "$2" ]
}

# A request that holds its session for a second delays the next request of that visitor, and no
# other visitor's.
test_a_slow_holder_delays_only_its_own_session() {
  serve slow || return 1
  local i
  for i in $(seq 0 20); do counts_from 1 1 "$(hit slow "slow$i" 1)" || return 1; done
  (millis_of slow slow0 hold.php?ms=3000 >"$work/slow-holder.ms") &
  local holder=$!
  wait_for 10 holding slow 1 || { note "the slow request never held its session"; return 1; }
  cp "$work/jars/slow0" "$work/jars/slow0-same"
  (millis_of slow slow0-same count.php >"$work/slow-same.ms") &
  local same=$!
  local pids=()
  for i in $(seq 1 20); do
    (millis_of slow "slow$i" count.php >"$work/slow-other-$i.ms") &
    pids+=($!)
  done
  wait "$holder" "$same" "${pids[@]}"
  local longest
  longest=$(cat "$work"/slow-other-*.ms | sort -n | tail -n 1)
  # The holder keeps its session for 3 s; the margins leave room for a small, busy machine that
  # starts the other requests late.
  [ "$(cat "$work/slow-same.ms")" -ge 1000 ] ||
    { note "the holder's own next request took $(cat "$work/slow-same.ms") ms"; return 1; }
  [ "$longest" -lt 1500 ] || { note "another session's request took $longest ms"; return 1; }
  [ "$(count_of slow slow0)" = 4 ] || { note "the held session's count: $(count_of slow slow0)"; return 1; }
  ctl stop slow && clean_log slow
}

# A visitor that hangs up while its request holds the session: the request ends at its next
# write, and the session's lock goes with it, long before the script would have ended.
test_a_client_that_hangs_up_gives_the_lock_back() {
  serve hangup --ini tallowcask.lock_wait=10000 || return 1
  counts_from 1 1 "$(hit hangup gone 1)" || return 1
  curl -s -o /dev/null --max-time 20 -b "$work/jars/gone" "$(url hangup drip.php)" &
  local client=$!
  wait_for 10 holding hangup 1 || { note "the dripping request never held its session"; return 1; }
  kill "$client" && wait "$client"
  local ms
  ms=$(millis_of hangup gone count.php)
  [ "$ms" -lt 2000 ] || { note "the next request waited $ms ms"; return 1; }
  [ "$(count_of hangup gone)" = 4 ] || { note "count after the hang-up: $(count_of hangup gone)"; return 1; }
  ctl stop hangup && clean_log hangup
}

# --- churn ---

# The steps of one round of a churn visitor (churn-step.php): OP or OP:SIZE.
churn_round="write:100 write:400 lazy regenerate write:1500 regenerate-keep abort reset peek
  write:500 gc write:10 destroy write:200 write:1500 regenerate-keep peek write:0"

# churn_visitor NAME CLIENT ROUNDS: ROUNDS rounds of CLIENT, each on one keep-alive connection.
churn_visitor() {
  local target step size urls=() r
  target=$(url "$1" churn-step.php)
  for step in $churn_round; do
    size=0
    [[ $step != *:* ]] || size=${step#*:}
    urls+=("$target?op=${step%%:*}&size=$size")
  done
  for ((r = 0; r < $3; r++)); do
    curl -s --max-time 120 --retry 3 --retry-connrefused -H "X-Client: $2" \
      -b "$work/jars/$2" -c "$work/jars/$2" "${urls[@]}"
  done
}

# churn_verdict STEPS < OUTPUT: OUTPUT is STEPS answers, each count one above the last after a
# step that writes and the same after one that does not, or a fresh start (1 after a write, 0
# after a read) where the session may be gone (destroyed, evicted or collected), or one below
# those where the last write was refused (the store full). Prints the fresh starts and the
# refused writes, or what was wrong.
churn_verdict() {
  awk -v steps="$1" '
    function wrong(why) { print "answer " NR " (" $0 "): " why; bad = 1; exit 1 }
    !/^op=[a-z-]+ n=[0-9]+$/ { wrong("not an answer of churn-step.php") }
    { op = substr($1, 4); n = substr($2, 3) + 0 }
    op == "destroy" { if (n != 0) wrong("destroy"); last = 0; wrote = 0; next }
    {
      writes = op ~ /^(write|regenerate|regenerate-keep|gc)$/
      if (n == last + writes) {
      } else if (n == writes && last != 0) {
        fresh++
      } else if (wrote && n == last + writes - 1) {
        refused++
      } else {
        wrong("expected n=" last + writes)
      }
      last = n; wrote = writes
    }
    END { if (bad) exit 1; if (NR != steps) { print NR " answers of " steps; exit 1 }
      print fresh + 0, refused + 0 }'
}

# metric NAME FIGURE: one figure of the store from examples/metrics.php.
metric() { curl -s --max-time 10 "$(url "$1" metrics.php)" | awk -v m="tallowcask_$2" '$1 == m { print $2 }'; }

# Forty visitors at once, four rounds of eighteen steps each on a keep-alive connection, walk
# through every session call (writes of up to a few kilobytes, ids regenerated with the old
# session dropped or kept, lazy and read-only visits, aborted and reset changes, collections,
# destroys), under a memory cap that evicts, with the journal on and PHP's own collection at
# one start in ten. No count jumps or goes back, no stored bytes are another count's; the store
# stays under its cap and holds no lock at the end; after a stop and start every visitor's last
# session reads back as it was left, or is gone.
test_churn_of_every_session_call_under_a_cap_with_the_journal() {
  local visitors=40 rounds=8 steps c pids=() bad=0 verdict
  steps=$(($(wc -w <<<"$churn_round") * rounds))
  serve churn --ini tallowcask.max_memory=128K --ini session.gc_probability=1 \
    --ini session.gc_divisor=10 || return 1
  for c in $(seq "$visitors"); do
    (churn_visitor churn "v$c" "$rounds" >"$work/churn-$c.out") &
    pids+=($!)
  done
  wait "${pids[@]}"
  local fresh=0 refused=0 f r
  for c in $(seq "$visitors"); do
    if verdict=$(churn_verdict "$steps" <"$work/churn-$c.out"); then
      read -r f r <<<"$verdict"
      fresh=$((fresh + f)) refused=$((refused + r))
    else
      note "visitor v$c: $verdict"
      bad=1
    fi
  done
  [ "$bad" = 0 ] || return 1
  local evicted bytes cap held
  evicted=$(metric churn evicted_total) bytes=$(metric churn bytes)
  cap=$(metric churn max_memory_bytes) held=$(metric churn locks_held)
  note "$((visitors * steps)) steps, $fresh fresh starts, $refused writes refused, $evicted sessions evicted"
  # Every refused write is one the server reported (each also gives PHP's "Failed to write").
  local full
  full=$(grep -c "tallowcask: session data of [0-9]* bytes does not fit under tallowcask.max_memory" \
    "$work/churn/error.log")
  [ "$refused" -le "$full" ] || { note "$refused writes lost, $full refusals reported"; return 1; }
  [ "${evicted:-0}" -gt 0 ] || { note "the cap evicted nothing (evicted: $evicted)"; return 1; }
  [ "${bytes:-1}" -le "${cap:-0}" ] || { note "the store holds $bytes bytes over its cap $cap"; return 1; }
  [ "$held" = 0 ] || { note "$held session locks still held"; return 1; }
  # The journal read back by a new server process: each visitor's last count, or nothing.
  ctl stop churn && ctl start churn || return 1
  local last now found=0
  for c in $(seq "$visitors"); do
    last=$(tail -n 1 "$work/churn-$c.out" | sed 's/.* n=//')
    now=$(curl -s --max-time 30 -b "$work/jars/v$c" "$(url churn 'churn-step.php?op=peek')")
    if [ "$now" = "op=peek n=$last" ]; then
      found=$((found + 1))
    elif [ "$now" != "op=peek n=0" ]; then
      note "visitor v$c after the restart: '$now', not n=$last or n=0"
      bad=1
    fi
  done
  [ "$bad" = 0 ] || return 1
  [ "$found" -gt 0 ] || { note "no visitor's session survived the restart"; return 1; }
  ctl stop churn &&
    clean_log churn 'does not fit under tallowcask.max_memory|Failed to write session data \(tallowcask\)|session_regenerate_id\(\): Session write failed'
}

check() {  # check NAME: runs test_NAME in a subshell and counts it
  local name=$1 rc
  skipped=0
  (skipped=0; "test_$name"; rc=$?; [ "$skipped" = 0 ] || exit 77; exit $rc)
  rc=$?
  if [ "$rc" = 77 ]; then
    echo "SKIP $name"
  elif [[ $known_failing == *" $name "* ]]; then
    if [ "$rc" = 0 ]; then echo "FIXED $name (listed as known to fail)"; else echo "KNOWN-FAIL $name"; fi
  elif [ "$rc" = 0 ]; then
    passed=$((passed + 1))
    echo "PASS $name"
  else
    failed=$((failed + 1))
    echo "FAIL $name"
  fi
}

all=$(declare -F | sed -n 's/^declare -f test_//p')
for name in ${*:-$all}; do check "$name"; done
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
