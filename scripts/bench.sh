#!/usr/bin/env bash
# Builds the benchmarks of bench/ in the optimised `release` preset and runs each one briefly:
# a check that they still build and run, not a measurement. Fails when one crashes or reports
# an error (a benchmark that stops with an error still lets the program end with 0).
#
# Usage: scripts/bench.sh [seconds per benchmark]   (default 0.1; more for figures worth reading)
# LG_BENCH_BUILD names another build folder for the preset (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
min_time="${1:-0.1}"
build="${LG_BENCH_BUILD:-build/release}"

scripts/ensure-deps.sh
cmake --preset release -B "$build" >/dev/null
# lg_bench over the scripted line; over pseudo-terminals against lgsim, lg_pty_bench (one
# device, unpaced) and lg_devices_bench (1 to 8 devices paced at 115200 bit/s, one thread each);
# lg_remote_bench through ser2net on loopback (rfc2217:// and socket://, chardelay on and off).
benches=(lg_bench lg_pty_bench lg_devices_bench lg_remote_bench)
cmake --build "$build" -j "$(nproc)" --target "${benches[@]}"

out="$(mktemp "${TMPDIR:-/tmp}/lgdriver-bench.XXXXXX.json")"
trap 'rm -f "$out"' EXIT
for bench in "${benches[@]}"; do
  # Debian 12's Google Benchmark (1.7) takes the minimum time as a plain number of seconds.
  "$build/bench/$bench" --benchmark_min_time="$min_time" \
    --benchmark_out="$out" --benchmark_out_format=json

  if grep -q '"error_occurred": true' "$out"; then
    echo "bench.sh: $bench: a benchmark reported an error:" >&2
    grep -A1 '"error_occurred": true' "$out" >&2
    exit 1
  fi
  if ! grep -q '"run_name"' "$out"; then
    echo "bench.sh: $bench: no benchmark ran" >&2
    exit 1
  fi
done
