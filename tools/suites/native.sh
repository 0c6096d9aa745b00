#!/usr/bin/env bash
# The GoogleTest suite in an ordinary optimised build (benchmarks compiled too, not run).
source "$(dirname "$0")/common.sh"
run_cmake_suite native -DTALLOWCASK_BENCH=ON
