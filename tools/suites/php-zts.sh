#!/usr/bin/env bash
# The extension in a thread-safe PHP built from Debian's php8.2 source package (cached outside
# the clone), driven by the multi-threaded embed host: tests/zts/run.sh, once in the debug build
# (leaks and failed assertions) and once in the debug build under ThreadSanitizer.
source "$(dirname "$0")/common.sh"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
passed=0 failed=0 rc=0
for flavour in debug tsan; do
  out=$root/build/php-zts-$flavour
  mkdir -p "$out"
  echo "== thread-safe PHP, $flavour build"
  if ! JOBS=$jobs bash "$root/tools/php-zts/build.sh" "$flavour" "$out" >"$out/build.log" 2>&1; then
    tail -n 40 "$out/build.log"
    failed=$((failed + 1)) rc=1
    continue
  fi
  bash "$root/tests/zts/run.sh" "$out/zts_host" "$out/ext/tallowcask.so" | tee "$out/run.log"
  [ "${PIPESTATUS[0]}" = 0 ] || rc=1
  line=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$out/run.log" | tail -n 1)
  if [ -z "$line" ]; then
    failed=$((failed + 1)) rc=1
    continue
  fi
  read -r p _ f _ <<<"$line"
  passed=$((passed + p)) failed=$((failed + f))
done
report php-zts "$passed" "$failed"
exit "$rc"
