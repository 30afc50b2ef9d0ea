#!/usr/bin/env bash
# Makes, once, a Debian 11 (bullseye) root: glibc 2.31 and g++ 10, the oldest glibc the portable
# liblgdriver.so supports, with python3-venv (Python 3.9) to try the wheel there. Prints the
# root's path. scripts/build-portable-linux.sh builds inside it; scripts/test-wheels.sh loads the
# wheel in it.
# The root is cached as "${XDG_CACHE_HOME:-$HOME/.cache}/lgdriver/bullseye-root" (LG_BULLSEYE_ROOT
# overrides it); --force makes it again. It comes from the machine's own Debian mirror with
# debootstrap (Debian's package, installed like the other dependencies). Needs root.
# Usage: scripts/bullseye-root.sh [--force]
set -euo pipefail
cd "$(dirname "$0")/.."
fail() { echo "bullseye-root: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap makes a Debian root); run it as root"

dir="${LG_BULLSEYE_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/lgdriver/bullseye-root}"
# What the root holds; a root made with another list is made again.
packages="g++,python3-venv"
stamp="$dir/.lgdriver-root"

mkdir -p "$(dirname "$dir")"
# Two builds starting together make it once.
exec 9>"$dir.lock"
flock 9
if [ "${1:-}" != "--force" ] && [ "$(cat "$stamp" 2>/dev/null)" = "bullseye $packages" ]; then
  echo "$dir"
  exit 0
fi

scripts/ensure-deps.sh debootstrap >&2
# The machine's own Debian mirror, as apt knows it.
mirror="$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*debian\)[[:space:]]*$/\1/p' \
  /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)"
[ -n "$mirror" ] || mirror="$(awk '$1=="deb" && $2 ~ /debian$/ {print $2; exit}' \
  /etc/apt/sources.list 2>/dev/null)"
[ -n "$mirror" ] || fail "no Debian mirror in the apt sources"

echo "bullseye-root: making a Debian 11 root with $packages in $dir (debootstrap; cached after)" >&2
rm -rf "$dir" "$dir.part"
log="$(dirname "$dir")/bullseye-root.log"
debootstrap --variant=minbase --include="$packages" bullseye "$dir.part" "$mirror" >"$log" 2>&1 ||
  { tail -n 20 "$log" >&2; fail "debootstrap failed (the whole log: $log)"; }
# apt's downloads are not needed any more.
rm -rf "$dir.part"/var/cache/apt/archives/*.deb
echo "bullseye $packages" >"$dir.part/.lgdriver-root"
mv "$dir.part" "$dir"
rm -f "$log"
echo "$dir"
