#!/usr/bin/env bash
# The fault table end to end (tests/hosts/builtin-server/faults_test.sh): PHP's built-in server under a disk
# fault switched on and off while it serves (ENOSPC, EIO: the LD_PRELOAD seam
# tests/faults/fault_preload.c, built here by CMake), a read-only folder, the folder removed,
# files planted at every name, a size flipped mid-journal and a lock byte held by another user.
# Counts every PASS, FAIL and SKIP (a row this user cannot run, with the reason). The whole run
# is bounded at 10 minutes: a hang fails.
source "$(dirname "$0")/common.sh"
dir=$root/build/faults
mkdir -p "$dir"
if [ "$(uname -s)" != Linux ]; then
  echo "faults: the fault seam needs Linux (/proc/self/fd)"
  report faults 0 1
  exit 1
fi
cmake -S "$root" -B "$dir" -DTALLOWCASK_WERROR=ON "${ccache_launcher[@]}" >/dev/null &&
  cmake --build "$dir" -j "$jobs" --target tallowcask_fault_preload || { report faults 0 1; exit 1; }
if ! so=$(system_extension | tail -n 1); then
  report faults 0 1
  exit 1
fi

timeout -k 10 600 bash "$root/tests/hosts/builtin-server/faults_test.sh" "$so" \
  "$dir/tests/faults/libtallowcask_fault_preload.so" 2>&1 | tee "$dir/faults.log"
passed=$(grep -c '^PASS ' "$dir/faults.log")
failed=$(grep -c '^FAIL ' "$dir/faults.log")
grep -q '^faults test done$' "$dir/faults.log" || failed=$((failed + 1))
junit_lines faults "$dir/faults.log"
report faults "$passed" "$failed" "$(grep -c '^SKIP ' "$dir/faults.log")"
[ "$failed" = 0 ] && [ "$passed" -gt 0 ]
