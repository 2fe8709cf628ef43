#!/usr/bin/env bash
# Installs the dependencies and builds the given targets (default: the agent)
# in build/release, without tests or benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh agent
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSEL_BUILD_TESTS=OFF \
  -DTESSEL_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build/release --target "${@:-skarvo-tessel}"
