#!/usr/bin/env bash
# The threaded server: Apache httpd's event MPM with the thread-safe PHP operators run (apache/
# build.sh release: OPcache and the extensions applications need, built once and cached outside
# the clone, the same build the suite apps serves Debian's applications from) serving the example
# site, driven end to end on loopback: tests/hosts/apache-event/run.sh. PHP's debug checks (leaks,
# assertions) run over the same tests in the suite apache-asan.
source "$(dirname "$0")/common.sh"
build_apache apache release || exit 1
run_counted apache timeout 1200 bash "$root/tests/hosts/apache-event/run.sh" "$out"
