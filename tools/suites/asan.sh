#!/usr/bin/env bash
# The GoogleTest suite under AddressSanitizer and UndefinedBehaviorSanitizer.
source "$(dirname "$0")/common.sh"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
# Tests run several times slower under the sanitizers; on two busy cores beside the other
# suites the heaviest take over three minutes, so a hang is called after ten.
run_cmake_suite asan -DCMAKE_BUILD_TYPE=Debug -DTALLOWCASK_SANITIZE=address,undefined \
  -DTALLOWCASK_TEST_TIMEOUT=600
