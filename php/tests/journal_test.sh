#!/usr/bin/env bash
# End-to-end: what survives what, with PHP's built-in web server and the CLI on the same files.
# kill -9 of the server loses nothing answered before it (but the last millisecond's), a destroyed
# session never comes back,
# a CLI job (sessions or none) running alongside never rolls the sessions on disk back, a job
# that writes many large sessions compacts the journal into a new dump, and two servers on the
# same files for longer than a restart's overlap each get one notice. Prints "PASS name" or
# "FAIL name" per check and "journal test done" when it ran to the end.
#
#   php/tests/journal_test.sh PATH/TO/tallowcask.so     (PHP run with -n and these lines)
#   php/tests/journal_test.sh --debian-ini [PATH/TO/tallowcask.so]   (the machine's php.ini)
set -uo pipefail
source "$(dirname "$0")/server_lib.sh" journal
example_ini "$@"

# start_server NAME: starts a server whose pid and port go to NAME_pid and NAME_port.
start_server() { start_php_server "$1" "$root/examples" index.php php "${ini_args[@]}"; }
stop_servers() { stop_php_servers INT "$@"; }  # stop_servers PID...: a clean stop (SIGINT)

signed_in() {  # signed_in PORT CLIENT: 1 when the page greets the client by name
  client_curl "$2" "http://127.0.0.1:$1/signin.php" | grep -c 'data-name='
}

files_digest() {  # the names, sizes and bytes of every file beside the dump
  (cd "$work" && ls -1 sessions.dump* 2>/dev/null | while read -r f; do
    printf '%s ' "$f"
    md5sum <"$f"
  done)
}

# A process that never uses a session touches no file, even with the setting.
php "${ini_args[@]}" -r 'echo "no session\n";' >/dev/null
check "a CLI run without sessions leaves no file" "" "$(files_digest)"

start_server a || exit 1
check "first visit" 1 "$(visits "$a_port" alice)"
check "second visit" 2 "$(visits "$a_port" alice)"
client_curl carol -o /dev/null -L \
  -d action=signin -d name=Carol "http://127.0.0.1:$a_port/signin.php"
check "signed in" 1 "$(signed_in "$a_port" carol)"
check "third visit, answered a tenth of a second before the kill" 3 "$(visits "$a_port" alice)"
sleep 0.1  # the writer appends within a millisecond of a change
kill9 "$a_pid"
check "no dump is written by a kill" no "$([ -e "$dump" ] && echo yes || echo no)"

start_server a || exit 1
check "kill -9 lost no answered write" 4 "$(visits "$a_port" alice)"
check "kill -9 kept the sign-in" 1 "$(signed_in "$a_port" carol)"
# Sign out (the session is destroyed) and crash at once: the destroy was on disk before the
# answer went out.
client_curl carol -o /dev/null \
  -d action=signout "http://127.0.0.1:$a_port/signin.php"
kill9 "$a_pid"
start_server a || exit 1
check "a destroyed session never comes back" 0 "$(signed_in "$a_port" carol)"

# A CLI job that started before a write and ends after it (a cron job with the same php.ini)
# changes nothing on disk: it never filled a store, so it has nothing to write.
php "${ini_args[@]}" -r 'sleep(2);' &
cli=$!
sleep 0.5
check "visit while the CLI job runs" 5 "$(visits "$a_port" alice)"
sleep 0.3
before=$(files_digest)
wait "$cli"
check "the CLI job ending changed no file" "$before" "$(files_digest)"
# Nor does one that reads sessions, or one that writes its own: the server's sessions stay.
php "${ini_args[@]}" -d session.use_strict_mode=0 -r 'session_id("clijob1"); session_start(); $_SESSION["job"] = 1;' \
  >/dev/null 2>&1
check "a CLI job's own session does not roll the server's back" 6 "$(visits "$a_port" alice)"
kill9 "$a_pid"

# A job writing many large sessions outgrows the dump: the journal is compacted into a new
# dump, and everything is still there.
php "${ini_args[@]}" -d session.use_strict_mode=0 -r '
  $blob = str_repeat("x", 100000);
  for ($i = 0; $i < 60; $i++) {
      session_id("bulk$i"); session_start(); $_SESSION["blob"] = $blob . $i; session_write_close();
  }' >/dev/null 2>"$work/bulk.err"
check "the bulk job printed nothing" "" "$(cat "$work/bulk.err")"
check "the journal was compacted into a dump" yes "$([ -s "$dump" ] && echo yes)"
journal_size=$(stat -c %s "$dump.journal")
check "the journal shrank after compaction" yes "$([ "$journal_size" -lt 4194304 ] && echo yes)"
start_server a || exit 1
check "sessions survive the compaction" 7 "$(visits "$a_port" alice)"
bulk=$(php "${ini_args[@]}" -d session.use_strict_mode=0 -r '$n = 0; for ($i = 0; $i < 60; $i++) {
  session_id("bulk$i"); session_start(); $n += strlen($_SESSION["blob"] ?? "") > 100000;
  session_write_close(); } echo $n;' 2>&1)
check "the bulk sessions survive the compaction" 60 "$bulk"

# Two servers on the same files (a restart's overlap, then longer): each sees the other's
# changes, and after 30 s each prints one notice naming both processes.
start_server b || exit 1
check "a second server sees the first one's session" 8 "$(visits "$b_port" alice)"
check "and the first sees the second's change" 9 "$(visits "$a_port" alice)"
check "no notice during a short overlap" "" "$(grep -h 'tallowcask:' "$work/a.err" "$work/b.err")"
for _ in $(seq 34); do
  visits "$a_port" alice >/dev/null
  visits "$b_port" alice >/dev/null
  sleep 1
done
count=$(visits "$a_port" alice)
check "counted exactly across both servers" $((9 + 34 * 2 + 1)) "$count"
check "server a: one notice naming both processes" 1 \
  "$(grep -c "^tallowcask: processes $a_pid and $b_pid have both served sessions" "$work/a.err")"
check "server b: one notice naming both processes" 1 \
  "$(grep -c "^tallowcask: processes $b_pid and $a_pid have both served sessions" "$work/b.err")"
stop_servers "$a_pid" "$b_pid"
start_server a || exit 1
check "after both stopped, nothing lost" $((count + 1)) "$(visits "$a_port" alice)"
stop_servers "$a_pid"
echo "journal test done"
