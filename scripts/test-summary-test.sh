#!/usr/bin/env bash
# The test of scripts/test.sh's stages and closing line: its functions run on
# a made-up project whose tests pass, fail, skip themselves, are disabled,
# cannot start or lose their fixture, and whose build can be made to fail or
# to hold no test. Needs cmake, ctest and ninja, as the build does.
#   test-summary-test.sh WORK_DIR   (emptied first)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
work=$1

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work/project"
cat >"$work/project/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(made_up NONE)
# What test.sh gives every build.
set(ignored "${TESSEL_WERROR}${TESSEL_BUILD_BENCHMARKS}")
option(BREAK_BUILD "a build step that fails" OFF)
option(NO_TESTS "no test at all" OFF)
option(ALL_PASS "only a test that passes" OFF)
if(BREAK_BUILD)
  add_custom_target(broken ALL COMMAND false)
endif()
enable_testing()
if(NO_TESTS)
  return()
endif()
add_test(NAME passes COMMAND true)
if(ALL_PASS)
  return()
endif()
# Its output, shown because it fails, looks like a summary of ctest's own.
add_test(NAME fails COMMAND sh -c "echo '100% tests passed, 0 tests failed out of 9'; exit 1")
add_test(NAME prints_a_summary COMMAND sh -c "echo '100% tests passed, 0 tests failed out of 9'")
add_test(NAME skips COMMAND sh -c "echo 'SKIP: not here'; exit 77")
set_tests_properties(skips PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME disabled COMMAND true)
set_tests_properties(disabled PROPERTIES DISABLED TRUE)
add_test(NAME cannot_start COMMAND /nonexistent/program)
add_test(NAME setup COMMAND false)
add_test(NAME needs_setup COMMAND true)
set_tests_properties(setup PROPERTIES FIXTURES_SETUP made_up)
set_tests_properties(needs_setup PROPERTIES FIXTURES_REQUIRED made_up)
EOF

# shellcheck source=scripts/test.sh
source "$src/scripts/test.sh"
cd "$work/project"
# shellcheck disable=SC2034  # run_stage's parallel jobs
jobs=2

# run STAGES...: each stage is "TITLE|CMAKE ARGUMENT"; test.sh's stages and
# closing line in a shell of their own. Prints their output, then "status N".
run() {
  (
    set +e
    local stage
    for stage in "$@"; do
      # shellcheck disable=SC2086  # one argument or none
      run_stage "${stage%%|*}" "build-${stage%%|*}" ${stage#*|}
    done
    summary
    echo "status $?"
  ) 2>&1
}

# A failing build or a stage with no test counts as one failure, and the
# stages after a failing one still run.
out=$(run "mixed|-DBREAK_BUILD=OFF" "broken|-DBREAK_BUILD=ON" "empty|-DNO_TESTS=ON")
last=$(tail -n 2 <<<"$out")
[ "$last" = $'2 passed, 6 failed, 2 skipped\nstatus 1' ] || fail "a mixed run closed with:"$'\n'"$out"
grep -qxF "test.sh: mixed: 2 passed, 4 failed, 2 skipped" <<<"$out" || fail "no count of the mixed stage in:"$'\n'"$out"
grep -qF "test.sh: broken: the build failed; its tests did not run" <<<"$out" || fail "no word of the broken build in:"$'\n'"$out"
grep -qF "test.sh: empty: ctest ended with status" <<<"$out" || fail "no word of the stage without tests in:"$'\n'"$out"

# A run where all pass says nothing of skipped tests and succeeds.
out=$(run "clean|-DALL_PASS=ON" "again|-DALL_PASS=ON")
[ "$(tail -n 2 <<<"$out")" = $'2 passed, 0 failed\nstatus 0' ] || fail "a clean run closed with:"$'\n'"$out"

# run_fuzz SCRIPTS...: test.sh's fuzz stage once with each script standing in
# for scripts/fuzz.sh, then its closing line, as run does.
run_fuzz() {
  (
    set +e
    local n=0 body
    for body in "$@"; do
      n=$((n + 1))
      printf '%s\n' "$body" >"$work/fuzz-$n.sh"
      fuzz_script=$work/fuzz-$n.sh run_fuzz_stage "fuzz$n" "$work/fuzz-$n"
    done
    summary
    echo "status $?"
  ) 2>&1
}

# Each fuzz target counts as a test; a fuzz run without its count line is one
# failure.
out=$(run_fuzz 'echo "fuzz.sh: 2 targets passed, 1 failed"' 'echo "fuzz.sh: the fuzz targets did not build"')
[ "$(tail -n 2 <<<"$out")" = $'2 passed, 2 failed\nstatus 1' ] || fail "the fuzz stages closed with:"$'\n'"$out"
out=$(run_fuzz 'echo "fuzz.sh: 3 targets passed, 0 failed"')
[ "$(tail -n 2 <<<"$out")" = $'3 passed, 0 failed\nstatus 0' ] || fail "a clean fuzz stage closed with:"$'\n'"$out"

echo "test.sh counted the made-up runs right"
rm -rf "$work"
