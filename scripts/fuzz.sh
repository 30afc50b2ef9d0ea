#!/usr/bin/env bash
# Installs what is missing (clang and its libFuzzer runtime), builds the fuzz preset and runs
# every fuzz target for a bounded time from its seeds in fuzz/corpus/<target>. Fails on any
# crash, leak, time-out, memory blow-up or sanitizer report; the input that caused it is kept
# in the artifact folder printed at the end, and runs again with `<target> <input>`.
#
# Usage: scripts/fuzz.sh [target ...]   (default: every target)
# Environment: LG_FUZZ_SECONDS per target (default 60), LG_FUZZ_SEED (default 1),
#              LG_FUZZ_ARTIFACTS for the inputs of failures (default: a fresh temporary folder).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${LG_FUZZ_SECONDS:-60}"
seed="${LG_FUZZ_SEED:-1}"
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(response lgctl lgctl_trace lgsim_reader net)

scripts/ensure-deps.sh clang libclang-rt-14-dev
cmake --preset fuzz
cmake --build --preset fuzz -j "$(nproc)"

artifacts="${LG_FUZZ_ARTIFACTS:-$(mktemp -d "${TMPDIR:-/tmp}/lgdriver-fuzz.XXXXXX")}"
mkdir -p "$artifacts"
failed=()
for t in "${targets[@]}"; do
  program="build/fuzz/fuzz/lg_fuzz_$t"
  seeds="fuzz/corpus/$t"
  [ -x "$program" ] && [ -d "$seeds" ] || { echo "fuzz.sh: no target $t" >&2; exit 64; }
  # New inputs the fuzzer finds go to a scratch folder (the first one named), never into the
  # tree; the seeds are only read.
  scratch="$(mktemp -d "${TMPDIR:-/tmp}/lgdriver-fuzz-$t.XXXXXX")"
  echo "== fuzzing $t for ${seconds}s (seed $seed)"
  if ! "$program" "$scratch" "$seeds" -seed="$seed" -max_total_time="$seconds" -timeout=10 \
       -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 \
       -artifact_prefix="$artifacts/$t-" 2>"$artifacts/$t.log"; then
    failed+=("$t")
    tail -n 60 "$artifacts/$t.log" >&2
  else
    grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$artifacts/$t.log" || true
  fi
  rm -rf "$scratch"
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz.sh: FAILED: ${failed[*]}; inputs and logs in $artifacts" >&2
  exit 1
fi
echo "fuzz.sh: every target ran ${seconds}s clean (logs in $artifacts)"
