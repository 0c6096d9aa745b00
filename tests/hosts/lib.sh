# Shared by the end-to-end tests of Debian's own PHP hosts (fpm/run.sh: php8.2-fpm behind nginx;
# prefork/run.sh: Apache prefork with libapache2-mod-php8.2): the extension taken from the
# project's .deb, the pages in pages/, free loopback ports, bounded requests and polls, and the
# checks every host gets. Source it after tools/suites/common.sh (start_checks, check).
#
# The .deb is unpacked into the test's folder, not installed: an installed extension would be
# loaded by every php of the machine while the test runs (the suite "system" installs it for
# real). The host loads it through PHP_INI_SCAN_DIR=":FOLDER", which PHP reads after Debian's
# own conf.d of that SAPI, with Debian's own php.ini.
hosts_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# The project's .deb: project_deb (tools/suites/common.sh), built once per run.

# Unpacks the .deb under $work/deb and writes $work/conf.d/40-tallowcask.ini loading it; prints
# the value for PHP_INI_SCAN_DIR.
unpack_extension() {
  local deb so
  deb=$(project_deb) || return 1
  rm -rf "$work/deb" && mkdir -p "$work/deb" "$work/conf.d" && dpkg-deb -x "$deb" "$work/deb" || return 1
  so=$(find "$work/deb/usr/lib/php" -name tallowcask.so | head -n 1)
  [ -n "$so" ] || { echo "tallowcask: hosts: no tallowcask.so in $deb" >&2; return 1; }
  # The package's own lines, with the extension named by its unpacked path.
  sed "s|^extension=tallowcask.so$|extension=$so|" "$work/deb/etc/php/8.2/mods-available/tallowcask.ini" \
    >"$work/conf.d/40-tallowcask.ini"
  echo ":$work/conf.d"
}

# TALLOWCASK_HOST_CHECKS=REGEX runs only the checks whose names match it (the servers start anyway).
host_check() {  # host_check NAME COMMAND...
  if [ -n "${TALLOWCASK_HOST_CHECKS:-}" ] && ! grep -qE "$TALLOWCASK_HOST_CHECKS" <<<"$1"; then
    return 0
  fi
  check "$@"
}

free_port() {
  php -n -r '$s = stream_socket_server("tcp://127.0.0.1:0");
    echo substr(strrchr(stream_socket_get_name($s, false), ":"), 1);'
}

# Polls COMMAND every 0.1 s for at most SECONDS; true as soon as it succeeds.
wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# One request with the cookie jar JAR (created when missing), at most 30 s; prints the body.
fetch() {  # fetch JAR URL [curl args...]
  curl -sS --fail --max-time 30 -b "$1" -c "$1" "${@:3}" "$2"
}
# As fetch, but sending the jar's cookie without updating the jar (for clients sharing one).
fetch_shared() {  # fetch_shared JAR URL
  curl -sS --fail --max-time 30 -b "$1" "$2"
}

# The first 4 characters of the session id in JAR, for notes (an id is a secret).
jar_id() { awk '$6 == "PHPSESSID" {print substr($7, 1, 4) "..."}' "$1"; }

# The store file a site without a save path shares among its processes (tallowcask_info()'s
# pool_store), noted for remove_pool_stores.
pool_store_of() {  # pool_store_of BASE
  local info store
  info=$(curl -sS --fail --max-time 10 "$1/info.php") || return 1
  store=$(sed -n 's/.*"pool_store":"\([^"]*\)".*/\1/p' <<<"$info" | sed 's|\\/|/|g')
  [ -n "$store" ] && echo "$store" >>"$work/pool-stores"
  echo "$store"
}
# The pools' stores outlive their servers (until the machine restarts): a suite's go away.
remove_pool_stores() {
  local store
  [ -f "$work/pool-stores" ] || return 0
  sort -u "$work/pool-stores" | while read -r store; do
    rm -f "$store" "${store%.store}.lock"
  done
}

# --- checks every host gets; BASE is the site's URL, folders are under $work ---

# One visitor's N sequential visits count 1..N exactly; the workers that served them are
# several, and more than MIN_PIDS distinct processes (recycling makes new ones).
check_sequential() {  # check_sequential BASE N MIN_PIDS
  local jar=$work/seq.jar i body n pid pids=$work/seq.pids
  rm -f "$jar" "$pids"
  for ((i = 1; i <= $2; i++)); do
    body=$(fetch "$jar" "$1/count.php") || { echo "request $i failed"; return 1; }
    read -r n pid <<<"$body"
    [ "$n" = "$i" ] || { echo "visit $i counted $n (cookie $(jar_id "$jar"), pid $pid)"; return 1; }
    echo "$pid" >>"$pids"
  done
  echo "$2 visits exact, served by $(sort -u "$pids" | wc -l) processes"
  [ "$(sort -u "$pids" | wc -l)" -gt "$3" ]
}

# CLIENTS parallel clients with one cookie, N visits each: the count is exactly CLIENTS*N more.
check_one_cookie_parallel() {  # check_one_cookie_parallel BASE CLIENTS N
  local jar=$work/shared.jar c first last
  rm -f "$jar"
  first=$(fetch "$jar" "$1/count.php" | cut -d' ' -f1) || return 1
  for ((c = 0; c < $2; c++)); do
    (for ((i = 0; i < $3; i++)); do fetch_shared "$jar" "$1/count.php" >/dev/null || echo failed; done) \
      >"$work/client-$c.out" &
  done
  wait
  last=$(fetch_shared "$jar" "$1/peek.php" | cut -d' ' -f1)
  echo "cookie $(jar_id "$jar"): $first, then $(($2 * $3)) visits from $2 clients: $last"
  cat "$work"/client-*.out | sort | uniq -c
  [ "$last" = $((first + $2 * $3)) ] && ! grep -q failed "$work"/client-*.out
}

# A destroyed session is gone for every worker: after the destroy, WORKERS*4 parallel
# read-only visits all find no count.
check_destroyed_everywhere() {  # check_destroyed_everywhere BASE WORKERS
  local jar=$work/destroy.jar i
  rm -f "$jar"
  for i in 1 2 3 4 5; do fetch "$jar" "$1/count.php" >/dev/null || return 1; done
  # Let every worker see the session before it goes.
  for ((i = 0; i < $2 * 4; i++)); do fetch_shared "$jar" "$1/peek.php" >"$work/before-$i.out" & done
  wait
  fetch_shared "$jar" "$1/destroy.php" || return 1
  for ((i = 0; i < $2 * 4; i++)); do fetch_shared "$jar" "$1/peek.php" >"$work/after-$i.out" & done
  wait
  echo "before: $(cat "$work"/before-*.out | cut -d' ' -f1 | sort | uniq -c | tr '\n' ' ')"
  echo "after:  $(cat "$work"/after-*.out | cut -d' ' -f1 | sort | uniq -c | tr '\n' ' ')"
  [ "$(cat "$work"/after-*.out | cut -d' ' -f1 | sort -u)" = 0 ]
}

# A load of CLIENTS visitors making sequential visits while DISRUPT runs: every visit that was
# answered counted exactly once (failed ones are tried again), so each visitor's count equals
# its answered visits. The load runs until every visitor was answered 5 times before the
# disruption and 5 times after it (at most 60 s each).
check_counts_under() {  # check_counts_under BASE CLIENTS DISRUPT...
  counts_under exact "$@"
}

# As check_counts_under, for a DISRUPT that ends requests in the middle (a stop that does not
# wait for them): the visit a visitor had in flight then may have stored its count or not, so
# each answer counts the visits answered (nothing answered is lost) or, once a visit failed, one
# more (nothing else is counted; the visits refused while the server was down reached no PHP).
check_counts_through_cut() {  # check_counts_through_cut BASE CLIENTS DISRUPT...
  counts_under cut "$@"
}

counts_under() {  # counts_under exact|cut BASE CLIENTS DISRUPT...
  local mode=$1 base=$2 clients=$3 c
  shift 3
  rm -f "$work"/load-*.jar "$work"/load-*.out "$work"/load-*.n "$work/load.stop"
  for ((c = 0; c < clients; c++)); do
    (answered=0 failed=0
      while [ ! -e "$work/load.stop" ]; do
        if body=$(fetch "$work/load-$c.jar" "$base/count.php" 2>/dev/null); then
          answered=$((answered + 1))
          n=${body%% *}
          if [ "$mode" = exact ]; then
            [ "$n" = "$answered" ] || echo "visit $answered counted $n"
          elif ! [ "$n" -ge "$answered" ] 2>/dev/null || [ "$n" -gt $((answered + (failed > 0))) ]; then
            echo "visit $answered counted $n, after $failed failed"
          fi
        else
          failed=$((failed + 1))
        fi
        echo "$answered" >"$work/load-$c.n"
      done
      echo "answered $answered failed $failed") >"$work/load-$c.out" &
  done
  wait_for 60 all_answered "$clients" 5
  "$@"
  local rc=$? least
  least=$(cat "$work"/load-*.n | sort -n | head -n 1)
  wait_for 60 all_answered "$clients" $((least + 5))
  touch "$work/load.stop"
  wait
  cat "$work"/load-*.out
  [ "$rc" = 0 ] || echo "the disruption failed"
  [ "$rc" = 0 ] && ! grep -q counted "$work"/load-*.out &&
    [ "$(cat "$work"/load-*.out | grep -c "^answered [1-9]")" = "$clients" ]
}

# Whether each of the load's CLIENTS visitors has been answered at least N times.
all_answered() {  # all_answered CLIENTS N
  local c n
  for ((c = 0; c < $1; c++)); do
    n=$(cat "$work/load-$c.n" 2>/dev/null) || return 1
    [ "${n:-0}" -ge "$2" ] || return 1
  done
}

# The first visit of a site whose dump is damaged: the line saying so reaches one of LOGS.
check_damage_logged() {  # check_damage_logged BASE LOGS...
  fetch "$work/damage.jar" "$1/count.php" || return 1
  wait_for 10 grep -q 'tallowcask: the session dump .* is damaged' "${@:2}"
  local rc=$?
  grep -h 'tallowcask:' "${@:2}" | cut -c 1-300
  return "$rc"
}

# A worker killed with SIGKILL while it holds a session (hold.php): while it holds it, a visit of
# that session from another worker waits for the lock; after the kill the next visit is
# answered within a second with the count from before the killed visit, and another visitor's
# count goes on.
check_kill9() {  # check_kill9 BASE
  local jar=$work/kill.jar other=$work/other.jar pid t0 body bad=0
  rm -f "$jar" "$other" "$work"/hold/*
  fetch "$jar" "$1/count.php" >/dev/null && fetch "$other" "$1/count.php" >/dev/null || return 1
  fetch_shared "$jar" "$1/hold.php" >/dev/null 2>&1 &
  wait_for 10 bash -c "ls '$work/hold' | grep -q ." || { echo "hold.php never held"; return 1; }
  pid=$(ls "$work/hold" | head -n 1)
  # A read-only visit: if it waits and is given up, it writes nothing when it gets the lock.
  if body=$(curl -sS --max-time 1 -b "$jar" "$1/peek.php" 2>/dev/null); then
    echo "answered ('$body') while process $pid held the session: the lock holds only within a process"
    bad=1
  else
    echo "a visit from another worker waited while process $pid held the session"
  fi
  kill -9 "$pid" || return 1
  t0=$(date +%s%N)
  body=$(curl -sS --fail --max-time 1 -b "$jar" "$1/count.php") || { echo "not answered within 1 s"; return 1; }
  echo "after kill -9 of $pid: '$body' in $((($(date +%s%N) - t0) / 1000000)) ms"
  wait
  [ "${body%% *}" = 2 ] && [ "$(fetch "$other" "$1/count.php" | cut -d' ' -f1)" = 2 ] && [ "$bad" = 0 ]
}

# A line printed off a request, by a journal's writer thread: the journal JOURNAL is removed
# under the running site, and the writers that find it gone say so; the line must reach one of
# LOGS (under php-fpm through the next request of that worker) within 10 s of visits.
check_background_line_logged() {  # check_background_line_logged BASE JOURNAL LOGS...
  local jar=$work/background.jar deadline=$((SECONDS + 30))
  rm -f "$jar"
  fetch "$jar" "$1/count.php" >/dev/null && wait_for 10 test -s "$2" || { echo "no journal at $2"; return 1; }
  # Not in the middle of a compaction (after a killed worker one writes a new dump): then the
  # journal appended to is PATH.journal.next, and removing PATH.journal would not be noticed.
  wait_for 30 bash -c "! test -e '$2.next'" || { echo "a compaction did not end"; return 1; }
  rm -f "$2"
  until grep -q 'was removed or replaced while in use' "${@:3}"; do
    [ "$SECONDS" -lt "$deadline" ] || { echo "no line within 30 s; the logs: $(grep -h tallowcask: "${@:3}" | tail -n 3 | cut -c 1-200)"; return 1; }
    fetch "$jar" "$1/count.php" >/dev/null || return 1
    sleep 0.1
  done
  grep -h 'was removed or replaced while in use' "${@:3}" | head -n 3 | cut -c 1-300
}
