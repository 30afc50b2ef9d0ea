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

# The .NET binding needs the .NET SDK, which Debian does not package: without it CMake leaves the
# binding out, and this says so.
if ! command -v dotnet >/dev/null 2>&1; then
  echo "test: skipped the .NET binding's build and tests: no dotnet (the .NET SDK) on the PATH"
fi
