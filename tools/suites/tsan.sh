#!/usr/bin/env bash
# The GoogleTest suite under ThreadSanitizer.
source "$(dirname "$0")/common.sh"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
run_cmake_suite tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLOWCASK_SANITIZE=thread
