#!/usr/bin/env bash
# End-to-end, with the machine's own php.ini (Debian's sets session.gc_probability=0): PHP's
# built-in server reclaims expired sessions without gc, and holds its memory cap.
#
#   tests/hosts/builtin-server/reclaim_server_test.sh PATH/TO/tallowcask.so          the test's sizes
#   tests/hosts/builtin-server/reclaim_server_test.sh --full PATH/TO/tallowcask.so   the goals' sizes (benchmark)
#
# Expiry: SESSIONS sessions written with a lifetime of 2 s, then requests on other ids until at
# most 1% of the expired sessions remain (polled, at most 60 s; with --full, REQUESTS requests
# spread over 4.2 s, then the same bound). Cap: WRITES writes
# of 1 KiB to distinct ids under max_memory=CAP; the accounted bytes never exceed the cap, RSS
# grows by at most 1.3 x CAP, and the most recent RECENT sessions all read back. Prints
# "PASS name" / "FAIL name" per check, the figures, and "reclaim test done" at the end. With
# --full it also times the paced visits over HTTP before the sessions are written and after they
# are gone, beside those while they expire: what reclaiming costs a visit, as a visitor sees it.
set -uo pipefail
full=0
if [ "${1:-}" = --full ]; then full=1; shift; fi
so=$1
here=$(cd "$(dirname "$0")" && pwd)
if [ "$full" = 1 ]; then
  sessions=100000 requests=2000 writes=300000 cap=64M cap_bytes=$((64 << 20)) recent=40000
else
  sessions=20000 writes=40000 cap=8M cap_bytes=$((8 << 20)) recent=5000
fi
source "$here/server_lib.sh" reclaim
mkdir "$work/docroot"
cp "$here"/reclaim/*.php "$root/examples/metrics.php" "$work/docroot/"

check_if() {  # check_if NAME CONDITION-AS-0/1 DETAIL
  if [ "$2" = 1 ]; then echo "PASS $1 ($3)"; else echo "FAIL $1 ($3)"; fi
}

start_server() {  # start_server [-d SETTING]...: its port goes to $port
  start_php_server server "$work/docroot" info.php php -d "extension=$so" \
    -d session.save_handler=tallowcask -d session.gc_maxlifetime=2 "$@" && port=$server_port
}
stop_server() { stop_php_servers INT "$server_pid"; }  # as Ctrl-C does

field() {  # field JSON NAME
  php -n -r '$j = json_decode($argv[1], true); echo is_bool($j[$argv[2]]) ? (int)$j[$argv[2]] : $j[$argv[2]];' "$1" "$2"
}

url() { echo "http://127.0.0.1:$port/$1"; }

# REQUESTS visits paced over 4.2 s; prints the time they took and the mean of their own times (µs).
paced_visits() {
  php -n -r '
    [$base, $requests] = [$argv[1], (int)$argv[2]];
    $start = microtime(true);
    $busy = 0;
    for ($n = 0; $n < $requests; $n++) {
      $began = hrtime(true);
      file_get_contents("$base/visit.php?id=" . ($n % 10));
      $busy += hrtime(true) - $began;
      $due = $start + 4.2 * ($n + 1) / $requests;  // spread over a little more than 4 s
      if (($wait = $due - microtime(true)) > 0) usleep((int)($wait * 1e6));
    }
    printf("%.1f %.1f", microtime(true) - $start, $busy / $requests / 1000);' \
    "http://127.0.0.1:$port" "$requests"
}

# Visits on other ids, a few at a time, until at most 1% of the SESSIONS expired sessions remain
# (the 10 visitors' own sessions aside), at most 60 s; prints the visits and the seconds taken.
visits_until_reclaimed() {
  local t0=$SECONDS n=0 batch
  while [ $((SECONDS - t0)) -lt 60 ]; do
    for batch in 0 1 2 3 4 5 6 7 8 9; do
      curl -s -m 10 -o /dev/null "$(url "visit.php?id=$batch")"
    done
    n=$((n + 10))
    [ $((($(field "$(curl -s -m 10 "$(url info.php)")" sessions) - 10) * 100)) -le "$sessions" ] && break
    sleep 0.05
  done
  echo "$n $((SECONDS - t0))"
}

# Expiry without gc.
gc_probability=$(php -d "extension=$so" -r 'echo ini_get("session.gc_probability");')
check_if "the machine's php.ini sets gc_probability" "$([ "$gc_probability" = 0 ] && echo 1 || echo 0)" \
  "session.gc_probability=$gc_probability"
start_server || exit 1
# In the benchmark, the same visits first on a store with nothing to expire: the baseline.
visitors=0
if [ "$full" = 1 ]; then read -r _ before_us <<<"$(paced_visits)"; visitors=10; fi
filled=$(curl -s -m 300 "$(url "fill.php?count=$sessions&size=16")")
check_if "sessions written" \
  "$([ "$(field "$filled" sessions)" = $((sessions + visitors)) ] && echo 1 || echo 0)" \
  "$(field "$filled" sessions) stored; PHP session cycle $(field "$filled" cycle_ns) ns"
if [ "$full" = 1 ]; then
  read -r elapsed burst_us <<<"$(paced_visits)"
else
  read -r requests elapsed <<<"$(visits_until_reclaimed)"
fi
info=$(curl -s -m 10 "$(url info.php)")
remaining=$(($(field "$info" sessions) - 10))
# What one request with a session costs over HTTP, back to back: the session cycle a visitor sees.
http_ns=$(php -n -r '
  $start = hrtime(true);
  for ($n = 0; $n < 200; $n++) file_get_contents("$argv[1]/visit.php?id=" . ($n % 10));
  echo intdiv(hrtime(true) - $start, 200);' "http://127.0.0.1:$port")
echo "HTTP session cycle $http_ns ns"
if [ "$full" = 1 ]; then
  # The same paced visits once nothing expires: what the burst cost each visit, over HTTP.
  read -r _ after_us <<<"$(paced_visits)"
  echo "HTTP request paced over 4.2 s: $before_us us before the sessions are written," \
    "$burst_us us while they expire, $after_us us after" \
    "($(php -n -r "printf('%.3f', 2 * $burst_us / ($before_us + $after_us));") x the mean of before and after)"
fi
check_if "expired sessions reclaimed without gc" \
  "$([ $((remaining * 100)) -le "$sessions" ] && echo 1 || echo 0)" \
  "$remaining of $sessions remain after $requests requests over $elapsed s; expired $(field "$info" expired)"
# The example metrics page: every line a comment or a sample "name{labels} value".
metrics=$(curl -s -m 10 "$(url metrics.php)")
bad=$(grep -cvE '^(# (HELP|TYPE) tallowcask_[a-z_]+ .+|tallowcask_[a-z_]+(\{shard="[0-9]+"\})? [0-9]+)$' <<<"$metrics")
check_if "metrics page in Prometheus' text format" \
  "$([ "$bad" = 0 ] && grep -q "^tallowcask_expired_total $(field "$info" expired)$" <<<"$metrics" && echo 1 || echo 0)" \
  "$(grep -c '^tallowcask_shard_sessions{' <<<"$metrics") shard lines, $bad lines out of format"
stop_server

# The memory cap.
start_server -d session.gc_maxlifetime=1440 -d "tallowcask.max_memory=$cap" || exit 1
filled=$(curl -s -m 600 "$(url "fill.php?count=$writes&size=1024&check=1")")
over=$(field "$filled" over_cap)
growth=$(field "$filled" rss_growth)
check_if "accounted bytes never over the cap" "$([ "$over" -le 0 ] && echo 1 || echo 0)" \
  "at most $over bytes over $cap_bytes; bytes $(field "$filled" bytes), evicted $(field "$filled" evicted)"
check_if "RSS growth within 1.3 x the cap" \
  "$([ $((growth * 10)) -le $((cap_bytes * 13)) ] && echo 1 || echo 0)" \
  "grew $growth bytes, $(php -n -r "printf('%.2f', $growth / $cap_bytes);") x the cap"
readable=$(curl -s -m 300 "$(url "readable.php?from=$((writes - recent))&to=$writes&size=1024")")
check_if "the most recent sessions all readable" "$([ "$readable" = "$recent" ] && echo 1 || echo 0)" \
  "$readable of the last $recent"
stop_server
echo "reclaim test done"
