#!/usr/bin/env bash
# The extension in a thread-safe PHP, driven by the multi-threaded embed host: php-zts/test.sh.
source "$(dirname "$0")/common.sh"
run_counted php-zts env JOBS="$jobs" bash "$root/php-zts/test.sh" "$root/build"
