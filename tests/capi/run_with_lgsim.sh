#!/bin/sh
# Runs a test program against a fresh lgsim on a pseudo-terminal, with the identity the C host
# test expects: PROGRAM PORT CONTROL, where CONTROL is lgsim's fault FIFO.
# Usage: run_with_lgsim.sh LGSIM PROGRAM
set -eu
lgsim="$1"
program="$2"
dir="$(mktemp -d)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

"$lgsim" --link "$dir/port" --control "$dir/control" --seed 7 \
  --id 4C4753494D000001 --sam-id 53414D0000000001 --firmware 1.2R3 --loader 0201 --state 3 \
  --atr 3B084C4753494D303031 --aid F04C4753494D01 --timestamp 20261213101112 \
  >"$dir/lgsim.out" 2>"$dir/lgsim.err" &
pid=$!
i=0
while [ ! -e "$dir/port" ] || [ ! -p "$dir/control" ]; do
  i=$((i + 1))
  if [ "$i" -gt 100 ]; then
    echo "lgsim did not start:" >&2
    cat "$dir/lgsim.err" >&2
    exit 1
  fi
  sleep 0.05
done
status=0
"$program" "$dir/port" "$dir/control" || status=$?
exit "$status"
