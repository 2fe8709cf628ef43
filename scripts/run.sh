#!/usr/bin/env bash
# Installs the dependencies, builds the agent and runs it with the environment
# it was given (KORVA_* variables; see README.md).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build-release.sh skarvo-tessel
./build/release/src/agent/skarvo-tessel --version
exec ./build/release/src/agent/skarvo-tessel "$@"
