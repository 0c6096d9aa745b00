#!/usr/bin/env bash
# The demo site in Debian's chromium, headless, driven by puppeteer-core: tests/hosts/browser/run.sh.
source "$(dirname "$0")/common.sh"
bash "$root/tests/hosts/browser/run.sh" 2>&1 | tee "$results/browser.run"
rc=$?
junit_lines browser "$results/browser.run"
p=$(grep -c '^PASS ' "$results/browser.run")
f=$(grep -c '^FAIL ' "$results/browser.run")
grep -qx 'browser test done' "$results/browser.run" || f=$((f + 1))
[ "$rc" = 0 ] || [ "$f" != 0 ] || f=1
report browser "$p" "$f" "$(grep -c '^SKIP ' "$results/browser.run")"
[ "$f" = 0 ]
