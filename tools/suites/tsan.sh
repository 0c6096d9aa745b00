#!/usr/bin/env bash
# The GoogleTest suite under ThreadSanitizer.
source "$(dirname "$0")/common.sh"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
# Tests run 10 to 20 times slower under the sanitizer; on two busy cores beside the other
# suites the heaviest take over three minutes, so a hang is called after ten.
run_cmake_suite tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLOWCASK_SANITIZE=thread \
  -DTALLOWCASK_TEST_TIMEOUT=600
