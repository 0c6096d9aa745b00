#!/usr/bin/env bash
# The extension in a thread-safe debug PHP built from Debian's php8.2 source package (cached
# outside the clone), driven by the multi-threaded embed host: tests/zts/run.sh.
source "$(dirname "$0")/common.sh"
out=$root/build/php-zts
log=$out/build.log
mkdir -p "$out"
if ! JOBS=$jobs bash "$root/tools/php-zts/build.sh" debug "$out" >"$log" 2>&1; then
  tail -n 40 "$log"
  report php-zts 0 1
  exit 1
fi
bash "$root/tests/zts/run.sh" "$out/zts_host" "$out/ext/tallowcask.so" | tee "$out/run.log"
rc=${PIPESTATUS[0]}
line=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$out/run.log" | tail -n 1)
if [ -z "$line" ]; then
  report php-zts 0 1
  exit 1
fi
read -r p _ f _ <<<"$line"
report php-zts "$p" "$f"
exit "$rc"
