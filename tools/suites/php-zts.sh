#!/usr/bin/env bash
# The extension in a thread-safe PHP, driven by the multi-threaded embed host: php-zts/test.sh,
# in the debug build under ThreadSanitizer. The same tests in the debug build without it are not
# run here: the suite php-asan runs them in the debug build under AddressSanitizer, which reports
# the debug build's leaks and failed assertions as well, and one PHP fewer is built.
source "$(dirname "$0")/common.sh"
run_counted php-zts env JOBS="$jobs" bash "$root/php-zts/test.sh" "$root/build" tsan
