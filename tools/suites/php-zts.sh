#!/usr/bin/env bash
# The extension in a thread-safe PHP, driven by the multi-threaded embed host: php-zts/test.sh.
source "$(dirname "$0")/common.sh"
JOBS=$jobs bash "$root/php-zts/test.sh" "$root/build" | tee "$results/php-zts.run"
rc=${PIPESTATUS[0]}
report_counts php-zts "$results/php-zts.run"
exit "$rc"
