#!/usr/bin/env bash
# A fleet's monitoring end to end, with the engines' own tools: a host of the C interface writes
# its metrics file (LGDRIVER_METRICS_FILE) and its trace file against lgsim under faults;
# `promtool check metrics` takes the file and `lgctl trace --prom`'s text of the trace, which
# agree on every count a trace can tell; a real prometheus-node-exporter, listening on 127.0.0.1
# only, serves the file through its textfile collector (node_textfile_scrape_error 0, every
# series of the file, nothing refused in its log) and is stopped; `promtool check rules` and
# `promtool test rules` take the alert rules of docs/monitoring.md.
#
# Usage: scripts/test-metrics.sh
# LG_METRICS_BUILD: the build to use (default build/default, as scripts/test.sh leaves it);
# lgdriver, lgsim and lgctl are brought up to date there, nothing is configured.
#
# promtool (Debian's prometheus package) and prometheus-node-exporter are taken from PATH, or
# else unpacked from Debian's packages into LG_METRICS_TOOLS (default build/metrics-tools) with
# `apt-get download` and `dpkg-deb -x`, without installing them: installing would start both
# servers, listening on every address, wherever the system starts services. Neither way: it says
# so and skips (exit 0).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="${LG_METRICS_BUILD:-build/default}"
tools="${LG_METRICS_TOOLS:-build/metrics-tools}"
mkdir -p "$tools"
tools="$(cd "$tools" && pwd)"

say() { echo "test-metrics: $*"; }
fail() {
  echo "test-metrics: FAILED: $*" >&2
  exit 1
}

# The tools.
find_tools() {
  promtool="$(command -v promtool || true)"
  exporter="$(command -v prometheus-node-exporter || true)"
  [ -n "$promtool" ] || [ ! -x "$tools/usr/bin/promtool" ] || promtool="$tools/usr/bin/promtool"
  [ -n "$exporter" ] || [ ! -x "$tools/usr/bin/prometheus-node-exporter" ] ||
    exporter="$tools/usr/bin/prometheus-node-exporter"
}
find_tools
if [ -z "$promtool" ] || [ -z "$exporter" ]; then
  if command -v apt-get >/dev/null 2>&1 && command -v dpkg-deb >/dev/null 2>&1 &&
    (cd "$tools" && apt-get download prometheus prometheus-node-exporter) >"$tools/download.log" 2>&1; then
    for deb in "$tools"/prometheus_*.deb "$tools"/prometheus-node-exporter_*.deb; do
      dpkg-deb -x "$deb" "$tools" && rm -f "$deb"
    done
  fi
  find_tools
fi
if [ -z "$promtool" ] || [ -z "$exporter" ]; then
  say "SKIPPED: promtool and prometheus-node-exporter are missing (Debian's prometheus and" \
    "prometheus-node-exporter packages), and apt-get download could not fetch them"
  exit 0
fi
say "promtool: $("$promtool" --version 2>&1 | head -1)"
say "node_exporter: $("$exporter" --version 2>&1 | head -1)"

if [ ! -f "$build/CMakeCache.txt" ]; then
  fail "no build in $build: run scripts/test.sh first (or set LG_METRICS_BUILD)"
fi
cmake --build "$build" -j "$(nproc)" --target lgdriver lgsim lgctl >/dev/null
build="$(cd "$build" && pwd)"
lgsim="$build/tools/lgsim/lgsim"
lgctl="$build/tools/lgctl/lgctl"
libdir="$build/src"

work="$(mktemp -d /tmp/lg-metrics-XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Every problem promtool finds, its lints included, fails: it prints them.
check_metrics() {
  local what="$1" file="$2" out
  out="$("$promtool" check metrics <"$file" 2>&1)" || fail "promtool check metrics, $what: $out"
  [ -z "$out" ] || fail "promtool check metrics, $what: $out"
  say "promtool check metrics: $what clean"
}

# The host: one handle, identifications in a row whatever each gives, as a sales point's program
# goes on after a failure.
cat >"$work/host.c" <<'EOF'
#include <stdio.h>
#include <stdlib.h>

#include <lgdriver/lgdriver_c.h>

int main(int argc, char** argv) {
    lg_device* dev;
    lg_identity id;
    int i, n, failed = 0;
    if (argc != 3) return 64;
    dev = lg_device_new(argv[1], 2);
    if (dev == NULL) return 2;
    n = atoi(argv[2]);
    for (i = 0; i < n; ++i)
        if (lg_identify(dev, &id) != LG_OK) ++failed;
    lg_device_free(dev);
    printf("%d of %d identifications failed\n", failed, n);
    return 0;
}
EOF
cc -std=c99 -Wall -Wextra -Werror -I"$root/src" -I"$libdir" "$work/host.c" -o "$work/host" \
  -L"$libdir" -llgdriver -Wl,-rpath,"$libdir"

# lgsim with a fault for several exchanges: each delivery, a refusal, a slow answer.
"$lgsim" --link "$work/port" --seed 1 --fault 3:nak --fault 5:silent --fault 8:bad_crc \
  --fault 11:result=0x9004 --fault 13:short_header --fault 16:delay_ms=60 \
  >"$work/lgsim.log" 2>&1 &
pids+=($!)
for _ in $(seq 500); do [ -e "$work/port" ] && break; sleep 0.01; done
[ -e "$work/port" ] || fail "lgsim did not start: $(cat "$work/lgsim.log")"

mkdir "$work/textfile"
LGDRIVER_METRICS_FILE="$work/textfile/lgdriver-%p.prom" LGDRIVER_TRACE_FILE="$work/trace.log" \
  "$work/host" "$work/port" 20 >"$work/host.log" 2>&1 || fail "the host: $(cat "$work/host.log")"
say "the host: $(cat "$work/host.log")"
files=("$work"/textfile/lgdriver-*.prom)
if [ ${#files[@]} != 1 ] || [ ! -f "${files[0]}" ]; then
  fail "no metrics file lgdriver-PID.prom: ${files[*]}"
fi
metrics="${files[0]}"
for delivery in rejected unconfirmed accepted answered; do
  grep -qE "^lgdriver_exchanges_total\{port=\"[^\"]*\",delivery=\"$delivery\"\} [1-9]" "$metrics" ||
    fail "no $delivery exchange counted: $(grep exchanges_total "$metrics")"
done
grep -qE '^lgdriver_answers_total\{port="[^"]*",result="other"\} [1-9]' "$metrics" ||
  fail "no refusal counted"
check_metrics "the file the host wrote" "$metrics"

"$lgctl" trace "$work/trace.log" --prom >"$work/trace.prom" 2>"$work/trace.err" ||
  fail "lgctl trace --prom: $(cat "$work/trace.err")"
[ ! -s "$work/trace.err" ] || fail "lgctl trace --prom: $(cat "$work/trace.err")"
check_metrics "lgctl trace --prom" "$work/trace.prom"
# The same counts whoever computed them; the library names the port by its real path, the trace
# as the host named it.
counts() {
  grep -E '^lgdriver_(exchanges|answers|key_fetches)_total\{' "$1" |
    sed -E 's/port="([^"\\]|\\.)*",?//' | sort
}
diff <(counts "$metrics") <(counts "$work/trace.prom") >"$work/counts.diff" ||
  fail "the file and lgctl trace --prom count differently: $(cat "$work/counts.diff")"
say "lgctl trace --prom counts what the library counted"

# node_exporter on a free port of 127.0.0.1, serving the file.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
fetch() {
  python3 - "$1" <<'EOF'
import sys, urllib.request
try:
    with urllib.request.urlopen(sys.argv[1], timeout=2) as r:
        sys.stdout.write(r.read().decode("utf-8"))
except OSError:
    sys.exit(1)
EOF
}
scrape=""
for _ in 1 2 3; do
  port="$(free_port)"
  "$exporter" --collector.disable-defaults --collector.textfile \
    --collector.textfile.directory="$work/textfile" --web.listen-address="127.0.0.1:$port" \
    >"$work/exporter.log" 2>&1 &
  exporter_pid=$!
  pids+=("$exporter_pid")
  for _ in $(seq 100); do
    scrape="$(fetch "http://127.0.0.1:$port/metrics")" && break
    kill -0 "$exporter_pid" 2>/dev/null || break  # the port was taken meanwhile
    sleep 0.05
  done
  [ -n "$scrape" ] && break
  kill "$exporter_pid" 2>/dev/null || true
done
[ -n "$scrape" ] || fail "node_exporter did not serve: $(cat "$work/exporter.log")"
kill "$exporter_pid"
wait "$exporter_pid" 2>/dev/null || true
grep -qx 'node_textfile_scrape_error 0' <<<"$scrape" ||
  fail "node_exporter: $(grep node_textfile <<<"$scrape"; cat "$work/exporter.log")"
! grep -q 'error gathering metrics' "$work/exporter.log" ||
  fail "node_exporter refused series: $(cat "$work/exporter.log")"
# Every sample of the file, served with its value (node_exporter sorts the labels and writes
# numbers its own way).
printf '%s\n' "$scrape" >"$work/scrape.txt"
python3 - "$metrics" "$work/scrape.txt" <<'EOF' || fail "node_exporter does not serve the file as written"
import re, sys
sample = re.compile(r'^([a-z_]+)(?:\{(.*)\})? (\S+)$')
label = re.compile(r'([a-z_]+)="((?:[^"\\]|\\.)*)"')
def parse(path):
    found = {}
    for line in open(path, encoding="utf-8").read().splitlines():
        m = sample.match(line)
        if m and m.group(1).startswith("lgdriver_"):
            found[(m.group(1), frozenset(label.findall(m.group(2) or "")))] = float(m.group(3))
    return found
written, served = parse(sys.argv[1]), parse(sys.argv[2])
missing = [k for k, v in written.items() if served.get(k) != v]
for k in missing:
    print("not served as written:", k, written[k], served.get(k))
sys.exit(1 if missing or not written else 0)
EOF
say "node_exporter on 127.0.0.1:$port served the file's $(grep -c '^lgdriver_' <<<"$scrape") samples, node_textfile_scrape_error 0"

# The alert rules of the guide: the one yaml block that holds "groups:".
python3 - "$root/docs/monitoring.md" >"$work/rules.yml" <<'EOF'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
blocks = [b for b in re.findall(r"^```yaml\n(.*?)^```", text, re.S | re.M) if "groups:" in b]
if len(blocks) != 1:
    sys.exit(f"docs/monitoring.md: {len(blocks)} yaml blocks with groups:, expected 1")
sys.stdout.write(blocks[0])
EOF
out="$("$promtool" check rules "$work/rules.yml" 2>&1)" || fail "promtool check rules: $out"
say "promtool check rules: the guide's rules are valid"
cp "$root/scripts/test-metrics-rules.yml" "$work/rules-test.yml"
out="$(cd "$work" && "$promtool" test rules rules-test.yml 2>&1)" || fail "promtool test rules: $out"
say "promtool test rules: each rule fires when it should, and only then"
say "passed"
