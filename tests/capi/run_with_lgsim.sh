#!/bin/sh
# Runs a test program against a fresh lgsim, with the identity the C host test expects, as
# PROGRAM PORT CONTROL, where CONTROL is lgsim's fault FIFO.
# Usage: run_with_lgsim.sh LGSIM PROGRAM
# With LG_SIM_SECOND=1 a second lgsim serves a second device (identifier ...02, its own key) and
# the program gets PORT CONTROL PORT2 CONTROL2. LG_SIM_LOG names lgsim's exchange log (one JSON
# line per request) for the program to read.
# With LG_SIM_PORT_ONLY=1 the program gets the port alone (a host example); with
# LG_SIM_EXPECT=TEXT its standard output must hold TEXT as well as its exit code be 0.
# With LG_SIM_WINE_COM=N (the Windows build, under wine), lgsim serves the COM port N of
# WINEPREFIX, and the program runs through scripts/wine-run.sh with "COMN" and the FIFO's Z: path.
set -eu
lgsim="$1"
program="$2"
here="$(cd "$(dirname "$0")" && pwd)"
dir="$(mktemp -d)"
pid=""
pid2=""
cleanup() {
  for p in $pid $pid2; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

link="$dir/port"
port="$link"
control="$dir/control"
if [ -n "${LG_SIM_WINE_COM:-}" ]; then
  link="$WINEPREFIX/dosdevices/com$LG_SIM_WINE_COM"
  port="COM$LG_SIM_WINE_COM"
  control="Z:$(printf '%s' "$dir/control" | tr / '\\')"
  rm -f "$link"
fi

"$lgsim" --link "$link" --control "$dir/control" --seed 7 --log "$dir/lgsim.log" \
  --id 4C4753494D000001 --sam-id 53414D0000000001 --firmware 1.2R3 --loader 0201 --state 3 \
  --atr 3B084C4753494D303031 --aid F04C4753494D01 --timestamp 20261213101112 \
  >"$dir/lgsim.out" 2>"$dir/lgsim.err" &
pid=$!
if [ -n "${LG_SIM_SECOND:-}" ]; then
  "$lgsim" --link "$dir/port2" --control "$dir/control2" --seed 8 \
    --id 4C4753494D000002 --sam-id 53414D0000000002 --firmware 1.2R3 --loader 0201 --state 3 \
    --atr 3B084C4753494D303032 --aid F04C4753494D01 --timestamp 20261213101112 \
    >"$dir/lgsim2.out" 2>"$dir/lgsim2.err" &
  pid2=$!
fi
started() {
  [ -e "$link" ] && [ -p "$dir/control" ] &&
    { [ -z "${LG_SIM_SECOND:-}" ] || { [ -e "$dir/port2" ] && [ -p "$dir/control2" ]; }; }
}
i=0
while ! started; do
  i=$((i + 1))
  if [ "$i" -gt 100 ]; then
    echo "lgsim did not start:" >&2
    cat "$dir"/lgsim*.err >&2
    exit 1
  fi
  sleep 0.05
done
export LG_SIM_LOG="$dir/lgsim.log"
set -- "$port" "$control"
[ -n "${LG_SIM_SECOND:-}" ] && set -- "$port" "$control" "$dir/port2" "$dir/control2"
[ -n "${LG_SIM_PORT_ONLY:-}" ] && set -- "$port"
status=0
# A program that hangs fails after five minutes instead of holding up the run that started it.
if [ -n "${LG_SIM_WINE_COM:-}" ]; then
  timeout -k 10 300 "$here/../../scripts/wine-run.sh" "$program" "$@" >"$dir/out" || status=$?
else
  timeout -k 10 300 "$program" "$@" >"$dir/out" || status=$?
fi
cat "$dir/out"
if [ "$status" = 124 ] || [ "$status" = 137 ]; then
  echo "run_with_lgsim: $program did not end within 300 s" >&2
fi
if [ "$status" = 0 ] && [ -n "${LG_SIM_EXPECT:-}" ] && ! grep -qF "$LG_SIM_EXPECT" "$dir/out"; then
  echo "run_with_lgsim: the output lacks \"$LG_SIM_EXPECT\"" >&2
  status=1
fi
exit "$status"
