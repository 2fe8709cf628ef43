#!/usr/bin/env bash
# Installs the dependencies, builds and runs the whole test suite three ways:
# a plain build, AddressSanitizer + UndefinedBehaviorSanitizer, and
# ThreadSanitizer for the test binaries marked THREADED; then builds the fuzz
# targets with clang and runs each for 30 seconds (scripts/fuzz.sh), each
# target counting as one test.
#
# Every stage runs even when one before it failed, so that one run tells all
# that fails. The last line counts the tests of all three stages as ctest
# reported them: "N passed, N failed", with ", N skipped" when tests were
# skipped (or disabled). A stage that cannot be configured or built counts as
# one failed test, as does a ctest run that fails without a failed test
# (none found, say). The exit status is 1 when anything failed, else 0.
#
# Environment:
#   TESSEL_TEST_HOST_CHANGES=1  also run the tests that change this machine
#                               (packaging.install: installs, upgrades and
#                               purges the package and makes a system user;
#                               packaging.systemd: mounts and boots a
#                               throw-away container from this machine's root);
#                               otherwise they report themselves skipped
set -uo pipefail

configure() {  # dir, extra cmake arguments...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DTESSEL_WERROR=ON -DTESSEL_BUILD_BENCHMARKS=OFF "$@" >/dev/null
}

passed=0
failed=0
skipped=0

# ctest_counts LOG: "passed failed skipped" as the ctest output in LOG counts
# them, or nothing when it has no summary. ctest's "N% tests passed, F tests
# failed out of T" leaves disabled tests out of T and counts the skipped ones
# as passed; the skipped and the disabled are listed under "The following
# tests did not run:", each with its reason in parentheses. The last summary
# counts: a failing test's output, shown before it, may hold another.
ctest_counts() {
  awk '
    /^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+$/ {
      total = $NF; fails = $4; summary = 1; notrun = 0; skips = 0
    }
    /^The following tests did not run:$/ { listing = 1; next }
    listing && /^[ \t]+[0-9]+ - .* \([A-Za-z ]+\)$/ { notrun++; if ($0 ~ /\(Skipped\)$/) skips++; next }
    { listing = 0 }
    END { if (summary) print total - fails - skips, fails, notrun + 0 }
  ' "$1"
}

# run_stage TITLE DIR [cmake arguments...]: configures, builds and tests DIR,
# adding to the counts.
run_stage() {
  local title=$1 dir=$2; shift 2
  echo "== $title"
  if ! configure "$dir" "$@"; then
    echo "test.sh: $title: cmake could not configure $dir; its tests did not run" >&2
    failed=$((failed + 1))
    return
  fi
  if ! cmake --build "$dir" -j"$jobs"; then
    echo "test.sh: $title: the build failed; its tests did not run" >&2
    failed=$((failed + 1))
    return
  fi
  local log=$dir/ctest-output.log status counts
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure --no-tests=error 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  counts=$(ctest_counts "$log")
  if [ -z "$counts" ]; then
    echo "test.sh: $title: ctest ended with status $status and no summary" >&2
    failed=$((failed + 1))
    return
  fi
  local p f s
  read -r p f s <<<"$counts"
  if [ "$status" -ne 0 ] && [ "$f" -eq 0 ]; then
    echo "test.sh: $title: ctest ended with status $status" >&2
    f=1
  fi
  echo "test.sh: $title: $p passed, $f failed, $s skipped"
  passed=$((passed + p))
  failed=$((failed + f))
  skipped=$((skipped + s))
}

# run_fuzz_stage TITLE DIR: builds the fuzz targets in DIR and runs each for
# fuzz_seconds (30 unless set) with scripts/fuzz.sh (fuzz_script to use
# another), adding a test per target to the counts. No count from it counts
# as one failed test.
run_fuzz_stage() {
  local title=$1 dir=$2
  echo "== $title"
  mkdir -p "$dir"
  local log=$dir/fuzz-output.log counts
  bash "${fuzz_script:-scripts/fuzz.sh}" "${fuzz_seconds:-30}" "$dir" 2>&1 | tee "$log"
  counts=$(sed -nE 's/^fuzz\.sh: ([0-9]+) targets passed, ([0-9]+) failed$/\1 \2/p' "$log" | tail -n 1)
  if [ -z "$counts" ]; then
    echo "test.sh: $title: no count from the fuzz targets" >&2
    failed=$((failed + 1))
    return
  fi
  local p f
  read -r p f <<<"$counts"
  echo "test.sh: $title: $p passed, $f failed, 0 skipped"
  passed=$((passed + p))
  failed=$((failed + f))
}

# summary: prints the closing line; fails when anything failed.
summary() {
  local line="$passed passed, $failed failed"
  [ "$skipped" -eq 0 ] || line+=", $skipped skipped"
  echo "$line"
  [ "$failed" -eq 0 ]
}

main() {
  cd "$(dirname "$0")/.." || exit 1
  bash scripts/install-deps.sh test || exit 1

  jobs=$(nproc)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  if [ "${TESSEL_TEST_HOST_CHANGES:-}" != 1 ]; then
    echo "test.sh: packaging.install changes this machine and is skipped; TESSEL_TEST_HOST_CHANGES=1 runs it"
  fi

  run_stage "plain build" build/test-plain
  run_stage "address and undefined-behaviour sanitizers" build/test-asan \
    -DTESSEL_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
  run_stage "thread sanitizer (threaded tests)" build/test-tsan \
    -DTESSEL_SANITIZE=thread -DTESSEL_THREADED_TESTS_ONLY=ON
  run_fuzz_stage "fuzz targets (libFuzzer, 30 s each)" build/test-fuzz
  summary
}

# Sourced (as its test does), it only defines the functions.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  main
fi
