#!/usr/bin/env bash
# Debian's phpMyAdmin, Adminer and DokuWiki in the threaded server (Apache's event MPM with the
# thread-safe PHP of apache/build.sh release: what Debian's php8.2 builds in, the apps'
# extensions and OPcache, cached outside the clone), against a MariaDB server of the test's
# own, driven in Debian's chromium: tests/hosts/apache-event/apps/run.sh. Without chromium,
# MariaDB or the apps it skips, saying why.
source "$(dirname "$0")/common.sh"
build_apache apps release || exit 1
run_counted apps timeout -k 10 900 bash "$root/tests/hosts/apache-event/apps/run.sh" "$out"
