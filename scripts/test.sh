#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-asan and runs the whole test suite there; then builds the async and concurrency suites
# (ctest label "async") under ThreadSanitizer in build-tsan and runs them. The Release build in
# build/ (scripts/setup.sh) is left alone. Usage: scripts/test.sh [extra ctest arguments] (the
# extra arguments apply to the first run).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# A compiler cache, where one is installed, makes a second run quick; the precompiled headers
# need ccache told that their macros and time stamps are safe to ignore.
if command -v ccache >/dev/null && [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
fi
# A change that brings a compiler warning does not pass.
export LARKSPIRE_WERROR=ON
"$root/scripts/setup.sh" build-asan address,undefined
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$root/build-asan"
ctest --output-on-failure -j "$(nproc)" "$@"

# Only the test programs labelled "async" are built under ThreadSanitizer (target lk_async_tests).
"$root/scripts/setup.sh" build-tsan thread lk_async_tests
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/testing/tsan.supp}
cd "$root/build-tsan"
ctest --output-on-failure -j "$(nproc)" -L async
