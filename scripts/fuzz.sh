#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and tries each: first every input of its seed
# corpus fuzz/corpus/<target> once, then fuzzing for a fixed time from that
# corpus. A target fails on any finding (a crash, a broken property, a leak,
# a time-out, memory beyond the limit) or when it cannot run; a build that
# fails fails every target. What the fuzzing finds new stays in the build
# directory, never in fuzz/corpus; an input that broke a target is saved as
# BUILD_DIR/fuzz-run/TARGET/artifacts/..., to replay with "TARGET FILE".
#
#   scripts/fuzz.sh [SECONDS [BUILD_DIR]]   (30 and build/fuzz by default)
#
# Environment: FUZZ_JOBS, how many targets run at once (the processors by
# default); FUZZ_TARGETS, the targets to run (all by default). The last line
# is "fuzz.sh: N targets passed, N failed"; the exit status is 1 when any
# failed.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

seconds=${1:-30}
dir=${2:-build/fuzz}
jobs=${FUZZ_JOBS:-$(nproc)}
read -r -a targets <<<"${FUZZ_TARGETS:-$(cd fuzz/corpus && echo *)}"

closing() {  # passed failed
  echo "fuzz.sh: $1 targets passed, $2 failed"
  [ "$2" -eq 0 ]
}

if ! cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DTESSEL_BUILD_FUZZERS=ON -DTESSEL_BUILD_TESTS=OFF \
  -DTESSEL_BUILD_BENCHMARKS=OFF -DTESSEL_WERROR=ON >/dev/null; then
  echo "fuzz.sh: cmake could not configure $dir (is clang installed?)" >&2
  closing 0 "${#targets[@]}"
  exit
fi
if ! cmake --build "$dir" --target fuzzers -j"$jobs"; then
  echo "fuzz.sh: the fuzz targets did not build" >&2
  closing 0 "${#targets[@]}"
  exit
fi

# try TARGET: replays its seed inputs, then fuzzes; leaves "passed" or "failed"
# and the figures in its run directory's "result".
try() {
  local name=$1 bin=$dir/fuzz/$1 run=$dir/fuzz-run/$1
  rm -rf "$run"
  mkdir -p "$run/corpus" "$run/artifacts"
  local seeds=(fuzz/corpus/"$name"/*)
  if ! "$bin" -artifact_prefix="$run/artifacts/" "${seeds[@]}" >"$run/replay.log" 2>&1; then
    echo "failed: a seed input breaks it (see $run/replay.log)" >"$run/result"
    return
  fi
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$run/artifacts/" "$run/corpus" "fuzz/corpus/$name" >"$run/fuzz.log" 2>&1
  local status=$? last figures
  # libFuzzer's last line: "#RUNS<tab>DONE   cov: C ft: F corp: ... exec/s: E rss: ...".
  last=$(grep -E '^#[0-9]+[[:space:]]+DONE ' "$run/fuzz.log" | tail -n 1)
  figures=$(sed -nE 's/^#([0-9]+)[[:space:]]+DONE +cov: ([0-9]+) ft: ([0-9]+) .*exec\/s: ([0-9]+).*/\1 runs, \4 exec\/s, cov \2, ft \3/p' \
    <<<"$last")
  if [ "$status" -ne 0 ] || [ -n "$(ls -A "$run/artifacts")" ] || [ -z "$last" ]; then
    echo "failed: status $status, ${figures:-no final figures}; see $run/fuzz.log and $run/artifacts" >"$run/result"
  else
    echo "passed: $figures, $(find "$run/corpus" -type f | wc -l) new inputs" >"$run/result"
  fi
}

for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  echo "fuzz.sh: $name: fuzzing for $seconds s"
  try "$name" &
done
wait

passed=0
failed=0
for name in "${targets[@]}"; do
  result=$(cat "$dir/fuzz-run/$name/result" 2>/dev/null || echo "failed: it did not run")
  echo "fuzz.sh: $name: $result"
  if [[ $result == passed* ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    tail -n 30 "$dir/fuzz-run/$name/replay.log" "$dir/fuzz-run/$name/fuzz.log" 2>/dev/null | grep -v '^#[0-9]' >&2
  fi
done
closing "$passed" "$failed"
