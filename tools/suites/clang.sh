#!/usr/bin/env bash
# The core (port, store, dump, journal, service, redis) built with clang and -Wthread-safety as errors,
# so that every access to a lock-guarded field and every lock hold is checked; then its GoogleTest
# programs.
source "$(dirname "$0")/common.sh"
dir=$root/build/clang
cc=$(command -v clang-14 || command -v clang)
cxx=$(command -v clang++-14 || command -v clang++)
if [ -z "$cxx" ]; then
  echo "tallowcask: clang: no clang++: run tools/install-deps.sh (it installs clang-14)"
  report clang 0 1
  exit 1
fi
targets=(port_tests store_tests dump_tests journal_tests service_tests redis_tests)
cmake -S "$root" -B "$dir" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DTALLOWCASK_WERROR=ON -DCMAKE_CXX_FLAGS="-Wthread-safety -Wthread-safety-beta" >/dev/null &&
  cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
if [ $? -ne 0 ]; then
  echo "tallowcask: clang: the build failed; the compiler said why above"
  report clang 0 1
  exit 1
fi
# Each program's tests, counted from GoogleTest's closing lines; a program that dies or hangs
# (bounded at 600 s) counts as one more failure.
passed=0 failed=0 skipped=0
for program in "${targets[@]}"; do
  log=$dir/$program.log
  timeout 600 "$(find "$dir/tests" -name "$program" -type f | head -n 1)" \
    --gtest_output="xml:$junit_parts/$program.xml" >"$log" 2>&1
  rc=$?
  p=$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?.*/\1/p' "$log" | tail -n 1)
  f=$(sed -nE 's/^\[  FAILED  \] ([0-9]+) tests?, listed below.*/\1/p' "$log" | tail -n 1)
  s=$(sed -nE 's/^\[  SKIPPED \] ([0-9]+) tests?, listed below.*/\1/p' "$log" | tail -n 1)
  skipped=$((skipped + ${s:-0}))
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0}))
  if [ "$rc" != 0 ]; then
    [ "${f:-0}" = 0 ] && failed=$((failed + 1))
    echo "tallowcask: clang: $program exited with $rc; the end of its log:"
    tail -n 40 "$log"
  fi
done
report clang "$passed" "$failed" "$skipped"
[ "$failed" = 0 ] && [ "$passed" -gt 0 ]
