#!/usr/bin/env bash
# The GoogleTest suite in the build a user makes, `cmake -DCMAKE_BUILD_TYPE=Release` (-O3), here
# with warnings as errors; benchmarks compiled too, not run.
source "$(dirname "$0")/common.sh"
run_cmake_suite native -DCMAKE_BUILD_TYPE=Release -DTALLOWCASK_BENCH=ON
