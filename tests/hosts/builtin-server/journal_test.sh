#!/usr/bin/env bash
# End-to-end: what survives what, with PHP's built-in web server and the CLI on the same files,
# which all map one shared store. kill -9 of the server loses nothing it answered, a destroyed
# session never comes back, a CLI job alongside serves the same sessions and rolls nothing back,
# a job that writes many large sessions compacts the journal into a new dump, two servers on the
# same files count one visitor exactly, and after a boot (the store file gone) the dump and the
# journal bring every session back. Prints "PASS name" or "FAIL name" per check and "journal
# test done" when it ran to the end.
#
#   tests/hosts/builtin-server/journal_test.sh PATH/TO/tallowcask.so     (PHP run with -n and these lines)
#   tests/hosts/builtin-server/journal_test.sh --debian-ini [PATH/TO/tallowcask.so]   (the machine's php.ini)
set -uo pipefail
source "$(dirname "$0")/server_lib.sh" journal
example_ini "$@"

# start_server NAME: starts a server whose pid and port go to NAME_pid and NAME_port.
start_server() { start_php_server "$1" "$root/examples" index.php php "${ini_args[@]}"; }
stop_servers() { stop_php_servers INT "$@"; }  # stop_servers PID...: a clean stop (SIGINT)

files_beside() {  # the names of the files beside the dump
  (cd "$work" && ls -1 sessions.dump* 2>/dev/null)
}

signed_in() {  # signed_in PORT CLIENT: 1 when the page greets the client by name
  client_curl "$2" "http://127.0.0.1:$1/signin.php" | grep -c 'data-name='
}

# A process that never uses a session touches no file, even with the setting.
php "${ini_args[@]}" -r 'echo "no session\n";' >/dev/null
check "a CLI run without sessions leaves no file" "" "$(files_beside)"

start_server a || exit 1
check "first visit" 1 "$(visits "$a_port" alice)"
check "second visit" 2 "$(visits "$a_port" alice)"
client_curl carol -o /dev/null -L \
  -d action=signin -d name=Carol "http://127.0.0.1:$a_port/signin.php"
check "signed in" 1 "$(signed_in "$a_port" carol)"
check "third visit, answered right before the kill" 3 "$(visits "$a_port" alice)"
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

# A CLI job with the same php.ini serves the same store: it reads the server's session and
# writes its own, which the server sees at once, and rolls nothing back.
cli_count=$(php "${ini_args[@]}" -d session.use_strict_mode=0 -r '
  session_id("clijob1"); session_start(); $_SESSION["job"] = 1; session_write_close();
  echo "done";' 2>&1)
check "a CLI job's own session is written" done "$cli_count"
check "the server's sessions stay beside a CLI job" 5 "$(visits "$a_port" alice)"
check "the server sees the CLI job's session" 1 "$(php "${ini_args[@]}" -d session.use_strict_mode=0 -r '
  session_id("clijob1"); session_start(); echo $_SESSION["job"] ?? 0;' 2>&1)"
visits "$a_port" alice >/dev/null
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
# (How much of the job's 6 MB the journal keeps depends on when a compaction took its turn
# beside the appends: one that finishes a compaction a killed server left behind writes the dump
# and leaves the job's records in the journal. What counts is that the files hold every session.)
start_server a || exit 1
check "sessions survive the compaction" 7 "$(visits "$a_port" alice)"
bulk_sessions() {  # how many of the bulk job's sessions a CLI run reads back whole
  php "${ini_args[@]}" -d session.use_strict_mode=0 -r '$n = 0; for ($i = 0; $i < 60; $i++) {
    session_id("bulk$i"); session_start(); $n += strlen($_SESSION["blob"] ?? "") > 100000;
    session_write_close(); } echo $n;' 2>&1
}
check "the bulk sessions survive the compaction" 60 "$(bulk_sessions)"

# Two servers on the same files (a restart's overlap, or for good): one store, so a visitor
# who goes from one to the other counts exactly, and no notice is needed.
start_server b || exit 1
check "a second server sees the first one's session" 8 "$(visits "$b_port" alice)"
check "and the first sees the second's change" 9 "$(visits "$a_port" alice)"
for _ in $(seq 50); do
  visits "$a_port" alice >/dev/null
  visits "$b_port" alice >/dev/null
done
count=$(visits "$a_port" alice)
check "counted exactly across both servers" $((9 + 50 * 2 + 1)) "$count"
check "no tallowcask: line from either server" "" "$(grep -h 'tallowcask:' "$work/a.err" "$work/b.err")"
stop_servers "$a_pid" "$b_pid"
start_server a || exit 1
check "after both stopped, nothing lost" $((count + 1)) "$(visits "$a_port" alice)"
kill9 "$a_pid"

# A boot: every process gone and the store file no longer trusted. The dump and the journal
# bring every session back.
rm -f "$dump.store"
start_server a || exit 1
check "after a boot, the visitor's count is back" $((count + 2)) "$(visits "$a_port" alice)"
check "after a boot, a destroyed session stays destroyed" 0 "$(signed_in "$a_port" carol)"
check "after a boot, the bulk sessions are back from the dump and journal" 60 "$(bulk_sessions)"
stop_servers "$a_pid"
echo "journal test done"
