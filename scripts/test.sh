#!/usr/bin/env bash
# Installs what is missing, builds and runs every test of one preset (default: "default").
# Usage: scripts/test.sh [default|asan|release]
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"

scripts/ensure-deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset" -j "$(nproc)"
