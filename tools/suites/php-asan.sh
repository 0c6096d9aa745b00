#!/usr/bin/env bash
# The extension in PHP's debug CLI built with AddressSanitizer and LeakSanitizer:
# php-zts/asan-test.sh (long session churn in several set-ups, then the .phpt tests). The
# PHP build is cached; each run there is bounded (10 minutes a churn run, 15 the .phpt tests).
source "$(dirname "$0")/common.sh"
run_counted php-asan env JOBS="$jobs" bash "$root/php-zts/asan-test.sh" "$root/build"
