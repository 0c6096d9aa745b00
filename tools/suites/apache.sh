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
run_counted apache timeout 1200 bash "$root/apache/tests/run.sh" "$out"
