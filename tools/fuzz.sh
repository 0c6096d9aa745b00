#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each for a bounded time from its seed corpus.
#
#   tools/fuzz.sh                       # 60 s per target (what CI runs)
#   FUZZ_SECONDS=3600 tools/fuzz.sh     # the longer run, an hour per target
#
# New inputs that widen coverage are kept in build/fuzz/corpus/<target> (not in the checkout);
# a crash leaves its input in build/fuzz/ as crash-<hash> and ends the run with exit 1.
# Prints "fuzz: N passed, N failed" (one per target).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$root/build/fuzz
seconds=${FUZZ_SECONDS:-60}
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DTALLOWCASK_TESTS=OFF \
  -DTALLOWCASK_FUZZ=ON -DTALLOWCASK_SANITIZE=address,undefined >/dev/null &&
  cmake --build "$dir" -j "${JOBS:-4}" --target dump_fuzzer journal_fuzzer || { echo "fuzz: 0 passed, 1 failed"; exit 1; }
passed=0 failed=0
for target in dump journal; do
  corpus=$dir/corpus/$target
  mkdir -p "$corpus"
  # The target sends standard error away (the module's messages would flood the run), so the
  # sanitizers write their reports to files, shown here.
  rm -f "$dir"/sanitizer.*
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:log_path=$dir/sanitizer
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$dir/sanitizer
  if (cd "$dir" && timeout $((seconds + 120)) "./fuzz/${target}_fuzzer" -max_total_time="$seconds" \
      -max_len=4096 -timeout=10 -rss_limit_mb=2048 "$corpus" "$root/fuzz/corpus/$target"); then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
  cat "$dir"/sanitizer.* 2>/dev/null
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" = 0 ]
