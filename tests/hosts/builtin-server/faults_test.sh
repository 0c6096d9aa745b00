#!/usr/bin/env bash
# End-to-end fault table: PHP's built-in web server with its save folder put into a disk fault
# and out again while it serves (an LD_PRELOAD seam, tests/faults/fault_preload.c: ENOSPC, EIO),
# a read-only folder, the folder removed, files planted at every name beside the dump, a size
# flipped in the middle of the journal, a lock byte held by another user. Each row checks what
# is kept, what is said (the server's `tallowcask:` line) and that nothing hangs: every request
# is bounded by curl's --max-time, every start and stop by 10 s.
#
# Prints "PASS name" / "FAIL name" per check, "SKIP name: why" for a row this user cannot run,
# then "faults test done".
#
#   tests/hosts/builtin-server/faults_test.sh PATH/TO/tallowcask.so PATH/TO/libtallowcask_fault_preload.so
set -uo pipefail
source "$(dirname "$0")/server_lib.sh" faults
so=$1
preload=$2
docroot=$work/docroot
mkdir -p "$docroot"
# A write: the count after it and whether PHP says the session was saved.
cat >"$docroot/w.php" <<'PHP'
<?php
session_start();
$_SESSION['n'] = ($_SESSION['n'] ?? 0) + 1;
echo $_SESSION['n'], ' ', session_write_close() ? 'saved' : 'failed';
PHP
# A read that changes nothing: the count the store holds.
cat >"$docroot/r.php" <<'PHP'
<?php
session_start(['read_and_close' => true]);
echo $_SESSION['n'] ?? 0;
PHP
# A log-out: what session_destroy() answered.
cat >"$docroot/d.php" <<'PHP'
<?php
session_start();
echo session_destroy() ? 'true' : 'false';
PHP

save=$work/save
dump=$save/sessions.dump
control=$work/fault
server_args=(-n -d "extension=$so" -d session.save_handler=tallowcask
  -d "tallowcask.save_path=$dump" -d display_errors=0 -d log_errors=1 -d session.use_strict_mode=0)

fresh_folder() {  # a new, private save folder; no fault armed
  rm -rf "$save" "$control"
  mkdir -m 700 "$save"
}

start_server() {  # start_server NAME: with the fault seam loaded
  LD_PRELOAD=$preload TALLOWCASK_FAULT_DIR=$save TALLOWCASK_FAULT_CONTROL=$control \
    start_php_server "$1" "$docroot" r.php php "${server_args[@]}"
}

# page PORT CLIENT PAGE: the page's answer, or "timeout" when curl's 15 s bound ran out.
page() {
  local answer
  answer=$(curl -s -m 15 -b "$work/$2.jar" -c "$work/$2.jar" "http://127.0.0.1:$1/$3")
  [ $? = 28 ] && answer=timeout
  echo "$answer"
}

# said NAME TEXT: waits at most 5 s for TEXT in server NAME's log; "said" or what it has.
said() {
  local _
  for _ in $(seq 50); do
    grep -qF -- "$2" "$work/$1.err" && { echo said; return; }
    sleep 0.1
  done
  echo "not said; the log: $(grep tallowcask: "$work/$1.err" | head -n 5 | tr '\n' '|')"
}

bounded() {  # bounded COMMAND...: "bounded" when it ended within 15 s
  timeout 15 "$@" >/dev/null 2>&1
  [ $? = 124 ] && echo "hung" || echo bounded
}

# --- ENOSPC and EIO: the disk fails under a serving server, then recovers ----------------------
disk_fault() {  # disk_fault ERROR WORDS
  local error=$1 words=$2 row="$1:" answer destroyed
  fresh_folder
  start_server s || return
  for _ in 1 2 3; do page "$s_port" c1 w.php >/dev/null; done
  check "$row writes before the fault are saved" "4 saved" "$(page "$s_port" c1 w.php)"
  page "$s_port" c2 w.php >/dev/null
  echo "$error" >"$control"
  answer=$(page "$s_port" c1 w.php)
  check "$row a write during the fault is answered in time" yes "$([ "$answer" != timeout ] && echo yes)"
  # PHP 8.2's session_write_close() returns true whatever the handler's write said: a failed
  # write is answered by PHP's warning, which the request's log gets.
  check "$row a write that cannot reach the journal is answered as failed" said \
    "$(said s "Failed to write session data")"
  check "$row the server says the error" said "$(said s "$words")"
  check "$row the message names the file" said "$(said s "$dump.")"
  destroyed=$(page "$s_port" c2 d.php)
  check "$row a log-out during the fault is answered in time" yes "$([ "$destroyed" != timeout ] && echo yes)"
  check "$row a log-out that cannot be made durable fails" false "$destroyed"
  # A crash while the disk still fails, then a restart on a disk that works.
  kill9 "$s_pid"
  rm -f "$control"
  start_server s || return
  check "$row every write answered before the fault outlives the crash" yes \
    "$([ "$(page "$s_port" c1 r.php)" -ge 4 ] && echo yes)"
  check "$row a write answered during the fault is not lost to a crash" \
    "$([ "${answer#* }" = saved ] && echo 5 || echo 4)" "$(page "$s_port" c1 r.php)"
  check "$row a log-out answered as done during the fault stays done after a crash" gone \
    "$([ "$destroyed" != true ] || [ "$(page "$s_port" c2 r.php)" = 0 ] && echo gone || echo back)"
  # In and out of the fault on a running server: once the disk works, what was answered as
  # saved reaches it and outlives a clean stop.
  echo "$error" >"$control"
  page "$s_port" c1 w.php >/dev/null
  rm -f "$control"
  answer=$(page "$s_port" c1 w.php)
  check "$row writes are saved again after the fault" saved "${answer#* }"
  stop_php_servers INT "$s_pid"
  check "$row a clean stop after the fault exits 0" 0 "$stopped"
  start_server s || return
  check "$row every write answered as saved is kept" "${answer%% *}" "$(page "$s_port" c1 r.php)"
  # A stop while the disk fails cannot write what the process holds: it says so and fails.
  echo "$error" >"$control"
  page "$s_port" c1 w.php >/dev/null
  : >"$work/s.err"
  stop_php_servers INT "$s_pid"
  check "$row a stop during the fault ends in time" yes "$([ -n "$stopped" ] && echo yes)"
  # The store file keeps every change a stop leaves (php -S's exit status is PHP's own): what a
  # crash of the machine would lose is named.
  check "$row a stop names what the journal did not take" said \
    "$(grep -q 'tallowcask: .*lost' "$work/s.err" && echo said || echo 'not said')"
  rm -f "$control"
}

# --- A read-only save folder -----------------------------------------------------------------
read_only_folder() {
  if [ "$(id -u)" = 0 ]; then
    echo "SKIP read-only folder: root writes any folder"
    return
  fi
  fresh_folder
  chmod 500 "$save"
  start_server s || return
  check "read-only: start-up says the folder cannot take files" said \
    "$(said s "this server may not create files in the folder of tallowcask.save_path $dump")"
  local answer
  answer=$(page "$s_port" c1 w.php)
  check "read-only: a write is answered in time" yes "$([ "$answer" != timeout ] && echo yes)"
  check "read-only: a write that cannot reach the journal is answered as failed" "1 failed" "$answer"
  stop_php_servers INT "$s_pid"
  check "read-only: a stop ends in time" yes "$([ -n "$stopped" ] && echo yes)"
  chmod 700 "$save"
}

# --- The save folder removed while serving ----------------------------------------------------
folder_removed() {
  fresh_folder
  start_server s || return
  for _ in 1 2 3; do page "$s_port" c1 w.php >/dev/null; done
  rm -rf "$save"
  local answer
  answer=$(page "$s_port" c1 w.php)
  check "folder removed: a write is answered in time" yes "$([ "$answer" != timeout ] && echo yes)"
  # The journal's name is looked at once a second (said() waits up to 5 s for the line).
  check "folder removed: the server says the folder is gone and what to do" said \
    "$(said s "could not save the sessions to $dump: its folder is gone")"
  check "folder removed: nothing speaks of a previous dump" 0 \
    "$(grep -c 'previous dump is unchanged' "$work/s.err")"
  : >"$work/s.err"
  page "$s_port" c1 w.php >/dev/null
  check "folder removed: a write that cannot reach the disk is answered as failed" said \
    "$(said s "Failed to write session data")"
  : >"$work/s.err"
  stop_php_servers INT "$s_pid"
  check "folder removed: a stop ends in time" yes "$([ -n "$stopped" ] && echo yes)"
  check "folder removed: the stop names what is lost" said \
    "$(grep -q 'tallowcask: .*lost' "$work/s.err" && echo said || echo 'not said')"
}

# --- Files planted at every name beside the dump ----------------------------------------------
plant() {  # plant KIND FILE
  case $1 in
    fifo) mkfifo -m 600 "$2" ;;
    folder) mkdir -m 700 "$2" ;;
    link) echo elsewhere >"$work/elsewhere" && ln -s "$work/elsewhere" "$2" ;;
    group-writable) echo planted >"$2" && chmod 660 "$2" ;;
    foreign) echo planted >"$2" && chmod 600 "$2" && chown 65534:65534 "$2" ;;
  esac
}

planted() {  # planted NAME KIND: NAME beside the dump ("journal", "lock", "journal.next")
  local name=$1 kind=$2 row="planted $2 at PATH.$1:"
  local file=$dump.$name
  if [ "$kind" = foreign ] && [ "$(id -u)" != 0 ]; then
    echo "SKIP $row only root can give a file to another user"
    return
  fi
  fresh_folder
  plant "$kind" "$file"
  start_server s || return
  local answer
  answer=$(page "$s_port" c1 w.php)
  check "$row a write is answered in time" yes "$([ "$answer" != timeout ] && echo yes)"
  page "$s_port" c1 w.php >/dev/null
  stop_php_servers INT "$s_pid"
  check "$row the stop ends in time" yes "$([ -n "$stopped" ] && echo yes)"
  case $name:$kind in
    journal.next:*)
      # Met only by a compaction, which removes it: persistence goes on.
      start_server s || return
      check "$row the sessions are kept" 2 "$(page "$s_port" c1 r.php)"
      stop_php_servers INT "$s_pid"
      ;;
    *:foreign)
      # Not this server's user's: refused and named, never read, never replaced.
      check "$row it is refused and named" said "$(said s "$file belongs to user 65534")"
      check "$row it is left as it was" planted "$(cat "$file" 2>/dev/null)"
      ;;
    journal:group-writable)
      # Others may have written it: refused and named, never read, never replaced.
      check "$row it is refused and named" said \
        "$(said s "$file may be written by its group or other users (mode 0660)")"
      check "$row it is left as it was" planted "$(cat "$file" 2>/dev/null)"
      ;;
    *)
      # This user's own thing in the way: moved aside, a new file made, nothing lost.
      check "$row it is moved aside and said" said "$(said s "it is kept as $file.in-the-way-")"
      start_server s || return
      check "$row the sessions are kept" 2 "$(page "$s_port" c1 r.php)"
      stop_php_servers INT "$s_pid"
      ;;
  esac
}

shared_folder() {
  rm -rf "$save" "$control"
  mkdir "$save"
  chmod 1777 "$save"
  start_server s || return
  check "shared folder: start-up refuses it and says why" said \
    "$(said s "the folder of tallowcask.save_path $dump may be written by other users (mode 1777)")"
  check "shared folder: a write is answered in time" yes \
    "$([ "$(page "$s_port" c1 w.php)" != timeout ] && echo yes)"
  stop_php_servers INT "$s_pid"
  check "shared folder: nothing is kept there" "" "$(ls -A "$save")"
}

# --- A size field's high bit flipped in the middle of the journal ------------------------------
size_flip() {
  fresh_folder
  start_server s || return
  local i
  for i in $(seq 30); do page "$s_port" "f$i" w.php >/dev/null; done
  stop_php_servers INT "$s_pid"
  # Record 15's size field gets its high bit flipped: it claims more than the file holds.
  python3 - "$dump.journal" <<'PY'
import struct, sys
path = sys.argv[1]
data = bytearray(open(path, 'rb').read())
at, starts = 35, []
while at + 8 <= len(data):
    size = struct.unpack_from('<I', data, at + 4)[0]
    starts.append(at)
    at += 8 + size
data[starts[len(starts) // 2] + 7] ^= 0x80
open(path, 'wb').write(bytes(data))
PY
  rm -f "$dump.store"  # as a boot leaves it: the store is filled from the files again
  start_server s || return
  local kept=0
  for i in $(seq 30); do [ "$(page "$s_port" "f$i" r.php)" = 1 ] && kept=$((kept + 1)); done
  check "size flip: every record after the damage is served (29 or 30 of 30)" yes \
    "$([ "$kept" -ge 29 ] && echo yes || echo "$kept kept")"
  check "size flip: the server says where the damage is" said "$(said s "$dump.journal is damaged at byte")"
  check "size flip: a copy is kept" 1 "$(ls "$save" | grep -c '^sessions.dump.journal.damaged-')"
  page "$s_port" f1 w.php >/dev/null
  stop_php_servers INT "$s_pid"
  rm -f "$dump.store"
  start_server s || return
  check "size flip: the next write cut nothing" yes \
    "$([ "$(page "$s_port" f30 r.php)" = 1 ] && [ "$(page "$s_port" f1 r.php)" = 2 ] && echo yes)"
  stop_php_servers INT "$s_pid"
}

# --- Another local user holding byte 0 of the lock file ---------------------------------------
held_lock() {
  if [ "$(id -u)" != 0 ]; then
    echo "SKIP held lock byte: only root can run a holder as another user"
    return
  fi
  fresh_folder
  chmod 711 "$save"  # others may reach the files, as a careless setup lets them
  start_server s || return
  page "$s_port" c1 w.php >/dev/null
  # The neighbour tries to hold byte 0 for 60 s; it must not even open the lock file.
  # The system's python: a user's shim (pyenv) is not the neighbour's to run.
  local python=/usr/bin/python3
  [ -x "$python" ] || python=$(command -v python3)
  setpriv --reuid=65534 --regid=65534 --clear-groups "$python" - "$dump.lock" >"$work/holder.out" 2>&1 <<'PY' &
import fcntl, os, sys, time
try:
    fd = os.open(sys.argv[1], os.O_RDWR)
except OSError as e:
    print('refused', e.errno)
    sys.exit(0)
fcntl.lockf(fd, fcntl.LOCK_EX, 1, 0)
print('held')
sys.stdout.flush()
time.sleep(60)
PY
  local holder=$! _
  for _ in $(seq 50); do [ -s "$work/holder.out" ] && break; sleep 0.1; done
  check "held lock: another user cannot open the lock file" refused "$(cut -d' ' -f1 "$work/holder.out")"
  local t0=$SECONDS answer
  for _ in 1 2 3; do answer=$(page "$s_port" c1 w.php); done
  check "held lock: writes are not stalled" yes "$([ $((SECONDS - t0)) -lt 5 ] && echo yes)"
  check "held lock: they are saved" "4 saved" "$answer"
  check "held lock: a log-out is not stalled" true "$(timeout 5 curl -s -m 5 -b "$work/c1.jar" -c "$work/c1.jar" "http://127.0.0.1:$s_port/d.php")"
  kill "$holder" 2>/dev/null
  wait "$holder" 2>/dev/null
  stop_php_servers INT "$s_pid"
  check "held lock: a stop ends in time" yes "$([ -n "$stopped" ] && echo yes)"
}

disk_fault ENOSPC "No space left on device"
disk_fault EIO "Input/output error"
read_only_folder
folder_removed
for name in journal lock journal.next; do
  for kind in fifo folder link group-writable foreign; do
    planted "$name" "$kind"
  done
done
shared_folder
size_flip
held_lock
echo "faults test done"
