#!/usr/bin/env bash
# The threaded server: Apache httpd's event MPM with a thread-safe PHP (built once, cached outside
# the clone) serving the example site, driven end to end on loopback: tests/hosts/apache-event/run.sh.
source "$(dirname "$0")/common.sh"
build_apache apache debug || exit 1
run_counted apache timeout 1200 bash "$root/tests/hosts/apache-event/run.sh" "$out"
