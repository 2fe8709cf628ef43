#!/usr/bin/env bash
# Installs the dependencies, builds the agent and runs it with the environment
# it was given (KORVA_* variables; see README.md).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSEL_BUILD_TESTS=OFF -DTESSEL_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build/release --target skarvo-tessel
./build/release/src/agent/skarvo-tessel --version
exec ./build/release/src/agent/skarvo-tessel "$@"
