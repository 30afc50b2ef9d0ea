#!/usr/bin/env bash
# Tests the Linux wheel as a user meets it: installed with pip into a fresh venv inside a clean
# Debian root (minbase and python3-venv: neither our .deb nor libmbedcrypto7 in it), then
# imported from there and talking to lgsim over a pseudo-terminal: the identification, an APDU,
# and a refusal injected by lgsim. The Windows wheel's name, tags and files are checked by
# scripts/build-wheels.sh when it makes it.
# Usage: scripts/test-wheels.sh WHEELDIR   (as root: debootstrap, chroot and a bind mount)
# lgsim comes from LGSIM or build/default (scripts/test.sh builds it). The root is made once
# with debootstrap and cached as "${XDG_CACHE_HOME:-$HOME/.cache}/lgdriver/debian-root-wheel.tar.gz"
# (LG_WHEEL_ROOT_CACHE overrides it). Works in build/wheel-root.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
[ $# -eq 1 ] || { echo "usage: scripts/test-wheels.sh WHEELDIR" >&2; exit 64; }
fail() { echo "test-wheels: $*" >&2; exit 1; }
version="$(sed -n 's/^project(lgdriver VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
wheel="$(cd "$1" && pwd)/lgdriver-$version-py3-none-linux_x86_64.whl"
[ -f "$wheel" ] || fail "no $wheel (scripts/build-wheels.sh makes it)"
lgsim="${LGSIM:-$root/build/default/tools/lgsim/lgsim}"
[ -x "$lgsim" ] || fail "no lgsim at $lgsim (LGSIM names it)"
if [ "$(id -u)" -ne 0 ]; then
  echo "test-wheels: SKIPPED: the clean Debian root needs root (debootstrap, chroot)"
  exit 0
fi
scripts/ensure-deps.sh debootstrap

cache="${LG_WHEEL_ROOT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lgdriver/debian-root-wheel.tar.gz}"
work="$root/build/wheel-root"
chroot_dir="$work/root"
sim=""
cleanup() {
  [ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null
  for m in dev/pts proc; do
    mountpoint -q "$chroot_dir/$m" 2>/dev/null && umount "$chroot_dir/$m"
  done
  return 0
}
trap cleanup EXIT
cleanup
rm -rf "$work"
mkdir -p "$work"

if [ ! -f "$cache" ]; then
  # The machine's own Debian mirror and release, as apt knows them.
  mirror="$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*debian\)[[:space:]]*$/\1/p' \
    /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)"
  [ -n "$mirror" ] || mirror="$(awk '$1=="deb" && $2 ~ /debian$/ {print $2; exit}' \
    /etc/apt/sources.list 2>/dev/null)"
  [ -n "$mirror" ] || fail "no Debian mirror in the apt sources"
  suite="$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")"
  echo "test-wheels: making a clean $suite root with python3-venv (debootstrap; cached after)"
  debootstrap --variant=minbase --include=python3-venv "$suite" "$work/debootstrap" "$mirror" \
    >"$work/debootstrap.log" 2>&1 || { tail -n 20 "$work/debootstrap.log" >&2; fail "debootstrap"; }
  mkdir -p "$(dirname "$cache")"
  tar -C "$work/debootstrap" -czf "$cache.part" . && mv "$cache.part" "$cache"
  rm -rf "$work/debootstrap"
fi
mkdir -p "$chroot_dir"
tar -C "$chroot_dir" -xzf "$cache"
in_root() { chroot "$chroot_dir" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
for package in liblgdriver0 libmbedcrypto7; do
  ! in_root dpkg-query -W "$package" >/dev/null 2>&1 || fail "the clean root has $package"
done
[ -z "$(find "$chroot_dir" -name 'libmbed*' -print -quit)" ] || fail "the clean root has mbed TLS"

# lgsim runs outside; its link and control FIFO sit in the root's /tmp, its pseudo-terminal is
# seen through /dev/pts bound into the root.
mount --bind /dev/pts "$chroot_dir/dev/pts"
mount -t proc proc "$chroot_dir/proc"
"$lgsim" --link "$chroot_dir/tmp/port" --control "$chroot_dir/tmp/control" --seed 7 \
  --generation 2 --id 4C4753494D000001 >/dev/null 2>"$work/lgsim.err" &
sim=$!
for _ in $(seq 500); do
  [ -L "$chroot_dir/tmp/port" ] && [ -p "$chroot_dir/tmp/control" ] && break
  sleep 0.01
done
[ -p "$chroot_dir/tmp/control" ] || { cat "$work/lgsim.err" >&2; fail "lgsim did not start"; }
port="$(readlink "$chroot_dir/tmp/port")"

cp "$wheel" "$chroot_dir/tmp/"
in_root python3 -m venv /tmp/venv >"$work/venv.log" 2>&1 || { cat "$work/venv.log" >&2; fail "venv"; }
in_root /tmp/venv/bin/pip install --no-index --disable-pip-version-check \
  "/tmp/$(basename "$wheel")" >"$work/pip.log" 2>&1 || { cat "$work/pip.log" >&2; fail "pip install"; }

cat >"$chroot_dir/tmp/use_wheel.py" <<'EOF'
import sys
import lgdriver

port = sys.argv[1]
print("library", lgdriver.library_path())
print("version", lgdriver.version())
with lgdriver.Device(port) as dev:
    dev.init_working_key()
    print("identifier", dev.identify().identifier.hex().upper())
    dev.power_on()
    print("select", dev.apdu(bytes.fromhex("00A4040007F04C4753494D01")))
    with open("/tmp/control", "w") as control:
        control.write("result=0x9004\n")
    try:
        dev.identify()
        print("refused no")
    except lgdriver.DeviceRefused as e:
        print("refused", hex(e.code), e.text)
    print("after", dev.identify().identifier.hex().upper())
EOF
out="$(cd /tmp && in_root /tmp/venv/bin/python /tmp/use_wheel.py "$port" 2>&1)" ||
  fail "the wheel's package against lgsim: $out"
expected="library /tmp/venv/lib/python3.11/site-packages/lgdriver/liblgdriver.so
version $version
identifier 4C4753494D000001
select ApduResponse(data=b'', sw=0x9000)
refused 0x9004 Inicialización requerida
after 4C4753494D000001"
# The venv's Python version is the root's: compare the library's folder without it.
norm() { sed -E 's#/python3\.[0-9]+/#/python3.X/#'; }
[ "$(norm <<<"$out")" = "$(norm <<<"$expected")" ] ||
  fail "the wheel's package against lgsim said:"$'\n'"$out"$'\n'"not:"$'\n'"$expected"
echo "test-wheels: the Linux wheel installs with pip into a venv of a clean Debian root without" \
  "mbed TLS, loads the library it carries, and identifies, sends an APDU and reports a refusal" \
  "against lgsim"
