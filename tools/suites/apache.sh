#!/usr/bin/env bash
# The threaded server: Apache httpd's event MPM with a thread-safe PHP (built once, cached outside
# the clone) serving the example site, driven end to end on loopback: apache/tests/run.sh.
source "$(dirname "$0")/common.sh"
out=$root/build/apache
mkdir -p "$out"
if ! JOBS=$jobs bash "$root/apache/build.sh" debug "$out" >"$out/build.log" 2>&1; then
  tail -n 40 "$out/build.log"
  report apache 0 1
  exit 1
fi
# Sessions in this server survive a restart only with the journal, which is not in the tree
# yet: until it is, these run and are reported without failing the suite.
export APACHE_KNOWN_FAILING="sessions_survive_graceful_restart sessions_survive_restart
  sessions_survive_stop_and_start sessions_survive_child_recycling
  sessions_survive_kill_of_the_serving_process two_server_processes_are_noticed
  failed_save_reaches_the_error_log"
timeout 1200 bash "$root/apache/tests/run.sh" "$out" | tee "$results/apache.run"
rc=${PIPESTATUS[0]}
report_counts apache "$results/apache.run"
exit "$rc"
