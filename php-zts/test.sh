#!/usr/bin/env bash
# Builds (cached) and runs the thread-safe PHP tests: tests/hosts/embed/run.sh once in the debug
# build (leaks and failed assertions) and once in the debug build under ThreadSanitizer, each in
# BUILDROOT/php-zts-FLAVOUR; FLAVOUR... names the builds to run them in instead.
#
#   php-zts/test.sh [BUILDROOT [FLAVOUR...]]   (default: build/ in the checkout, debug tsan;
#                                              environment: JOBS)
#
# Ends with "N passed, N failed" over those builds; exits non-zero when anything failed.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build_root=${1:-$here/../build}
flavours=("${@:2}")
[ ${#flavours[@]} -gt 0 ] || flavours=(debug tsan)
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
passed=0 failed=0 rc=0
for flavour in "${flavours[@]}"; do
  out=$build_root/php-zts-$flavour
  mkdir -p "$out"
  echo "== thread-safe PHP, $flavour build"
  if ! bash "$here/build.sh" "$flavour" "$out" >"$out/build.log" 2>&1; then
    tail -n 40 "$out/build.log"
    failed=$((failed + 1)) rc=1
    continue
  fi
  bash "$here/../tests/hosts/embed/run.sh" "$out/zts_host" "$out/ext/tallowcask.so" | tee "$out/run.log"
  [ "${PIPESTATUS[0]}" = 0 ] || rc=1
  line=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$out/run.log" | tail -n 1)
  if [ -z "$line" ]; then
    failed=$((failed + 1)) rc=1
    continue
  fi
  read -r p _ f _ <<<"$line"
  passed=$((passed + p)) failed=$((failed + f))
done
echo "$passed passed, $failed failed"
exit "$rc"
