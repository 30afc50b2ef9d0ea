#!/usr/bin/env bash
# The README's first command: installs what is missing, builds lgctl and lgsim, and runs
# `lgctl demo` (lgsim on a pseudo-terminal, then a tour of lgctl's commands against it).
# Usage: scripts/demo.sh [default|asan|release]
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"

scripts/ensure-deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset" -j "$(nproc)" --target lgctl lgsim
exec "build/$preset/tools/lgctl/lgctl" demo
