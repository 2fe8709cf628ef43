#!/usr/bin/env bash
# Installs the dependencies, builds and runs the whole test suite three ways:
# a plain build, AddressSanitizer + UndefinedBehaviorSanitizer, and
# ThreadSanitizer for the test binaries marked THREADED.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

configure() {  # dir, extra cmake arguments...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DTESSEL_WERROR=ON -DTESSEL_BUILD_BENCHMARKS=OFF "$@" >/dev/null
}

echo "== plain build"
configure build/test-plain
cmake --build build/test-plain -j"$jobs"
ctest --test-dir build/test-plain -j"$jobs" --output-on-failure --no-tests=error

echo "== address and undefined-behaviour sanitizers"
configure build/test-asan -DTESSEL_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
cmake --build build/test-asan -j"$jobs"
ctest --test-dir build/test-asan -j"$jobs" --output-on-failure --no-tests=error

echo "== thread sanitizer (threaded tests)"
configure build/test-tsan -DTESSEL_SANITIZE=thread -DTESSEL_THREADED_TESTS_ONLY=ON
cmake --build build/test-tsan -j"$jobs"
ctest --test-dir build/test-tsan -j"$jobs" --output-on-failure --no-tests=error
