#!/usr/bin/env bash
# Builds the benchmarks of bench/ in the optimised `release` preset and runs each one briefly:
# a check that they still build and run, not a measurement. Fails when one crashes or reports
# an error (a benchmark that stops with an error still lets the program end with 0).
#
# Usage: scripts/bench.sh [seconds per benchmark]   (default 0.1; more for figures worth reading)
set -euo pipefail
cd "$(dirname "$0")/.."
min_time="${1:-0.1}"

scripts/ensure-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target lg_bench

out="$(mktemp "${TMPDIR:-/tmp}/lgdriver-bench.XXXXXX.json")"
trap 'rm -f "$out"' EXIT
# Debian 12's Google Benchmark (1.7) takes the minimum time as a plain number of seconds.
build/release/bench/lg_bench --benchmark_min_time="$min_time" \
  --benchmark_out="$out" --benchmark_out_format=json

if grep -q '"error_occurred": true' "$out"; then
  echo "bench.sh: a benchmark reported an error:" >&2
  grep -A1 '"error_occurred": true' "$out" >&2
  exit 1
fi
if ! grep -q '"run_name"' "$out"; then
  echo "bench.sh: no benchmark ran" >&2
  exit 1
fi
