#!/bin/sh
# A host that nobody changed (the C example) traces to a file when LGDRIVER_TRACE_FILE names one:
# every line with its time, thread and port, no colour, nothing on standard output; the file is
# its owner's only. A file that cannot be opened is said once on standard error, and the trace
# stays on standard output.
# Usage: trace_file_env.sh LGSIM HOST_EXAMPLE
set -eu
lgsim="$1"
example="$2"
here="$(cd "$(dirname "$0")" && pwd)"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT INT TERM
fail() {
  echo "trace_file_env: $*" >&2
  exit 1
}
export LG_SIM_PORT_ONLY=1

LGDRIVER_TRACE_FILE="$dir/lg.trace" sh "$here/run_with_lgsim.sh" "$lgsim" "$example" \
  >"$dir/out" 2>"$dir/err" || fail "the host failed: $(cat "$dir/err")"
grep -q "host: card powered off" "$dir/out" || fail "the host did not finish"
! grep -q "Abriendo" "$dir/out" || fail "trace lines on standard output"
[ -s "$dir/lg.trace" ] || fail "no trace file"
stamp='[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}[+-][0-9]{2}:[0-9]{2}'
bad="$(grep -Evc "^$stamp [0-9]+ [^ ]+ " "$dir/lg.trace" || true)"
[ "$bad" = 0 ] || fail "$bad line(s) without time, thread and port"
grep -Eq "^$stamp [0-9]+ [^ ]+/port Abriendo [^ ]+/port$" "$dir/lg.trace" ||
  fail "no line names the port"
! grep -q "$(printf '\033')" "$dir/lg.trace" || fail "colour sequences in the file"
[ "$(stat -c %a "$dir/lg.trace")" = 600 ] || fail "mode $(stat -c %a "$dir/lg.trace"), not 600"

LGDRIVER_TRACE_FILE="$dir/no-such-folder/lg.trace" \
  sh "$here/run_with_lgsim.sh" "$lgsim" "$example" >"$dir/out" 2>"$dir/err" ||
  fail "the host failed without its trace file"
[ "$(grep -c "lg.trace" "$dir/err")" = 1 ] || fail "standard error: $(cat "$dir/err")"
grep -q "No such file or directory" "$dir/err" || fail "no reason given: $(cat "$dir/err")"
grep -q "Abriendo" "$dir/out" || fail "the trace did not stay on standard output"
echo "trace_file_env: passed"
