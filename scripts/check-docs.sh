#!/usr/bin/env bash
# Checks the documents (README.md and docs/*.md): every relative link and #anchor resolves, and
# every fenced block is either run as its text says against lgsim (commands, scripts, programs
# compiled against the build) or marked as not run with the reason. scripts/check-docs.py says
# how the blocks are marked and how /dev/ttyUSB0 in an example becomes lgsim's port.
# Without FILE arguments it also checks the manual pages lgctl(1) and lgsim(1) that the build
# makes from packaging/man/ against the programs (scripts/check-man-pages.sh).
# Usage: scripts/check-docs.sh [--links-only] [--list-external] [FILE.md ...]
# The examples need a build: LG_DOCS_BUILD (default build/default, as scripts/test.sh leaves it);
# lgsim, lgctl and the library are brought up to date there, nothing is configured. The examples
# name the programs as a package installs them (lgsim, lgctl): the build's are put first on PATH.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${LG_DOCS_BUILD:-build/default}"

links_only=
files=
for arg in "$@"; do
  [ "$arg" = --links-only ] && links_only=1
  [[ "$arg" == *.md ]] && files=1
done
if [ -z "$links_only" ]; then
  if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "check-docs: no build in $build: run scripts/test.sh first (or set LG_DOCS_BUILD)" >&2
    exit 1
  fi
  cmake --build "$build" -j "$(nproc)" --target lgdriver lgsim lgctl lg_host_example >/dev/null
  if [ -z "$files" ]; then
    scripts/ensure-deps.sh man-db
    tree="$(cd "$build" && pwd)"
    PATH="$tree/tools/lgctl:$tree/tools/lgsim:$PATH" scripts/check-man-pages.sh --source "$tree/man"
  fi
fi
exec python3 scripts/check-docs.py --build "$build" "$@"
