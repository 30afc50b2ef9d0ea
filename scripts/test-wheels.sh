#!/usr/bin/env bash
# Tests the Linux wheel as users meet it, in two clean Debian roots: this machine's release
# (minbase and python3-venv: neither our .deb nor libmbedcrypto7 in it), and Debian 11 (glibc
# 2.31, Python 3.9: the oldest system the wheel is for, scripts/bullseye-root.sh). In each, the
# wheel is installed with that root's own pip into a fresh venv (pip checks the wheel's
# manylinux tag against the root's glibc), imported from there, and talks to lgsim over a
# pseudo-terminal: the identification, an APDU, and a refusal injected by lgsim. The Windows
# wheel's name, tags and files are checked by scripts/build-wheels.sh when it makes it.
# Then, where WHEELDIR also holds the Debian packages (a release's dist/), a Python user's first
# run as docs/python.md writes it, in the first root with the wheel's venv: liblgdriver0 and
# lgdriver-tools installed with apt for lgsim, `lgsim --link /tmp/lg &`, and
# `venv/bin/python -m lgdriver.examples.lg_check /tmp/lg`.
# Usage: scripts/test-wheels.sh WHEELDIR   (as root: debootstrap, chroot and bind mounts)
# lgsim comes from LGSIM, else from WHEELDIR's lgdriver-tools package, else from build/default
# (scripts/test.sh builds it). The first root is made once
# with debootstrap and cached as "${XDG_CACHE_HOME:-$HOME/.cache}/lgdriver/debian-root-wheel.tar.gz"
# (LG_WHEEL_ROOT_CACHE overrides it) and unpacked afresh into build/wheel-root; the Debian 11 root
# is the one the portable library is built in, used in its /tmp/lgdriver-wheel, which is removed
# after.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
[ $# -eq 1 ] || { echo "usage: scripts/test-wheels.sh WHEELDIR" >&2; exit 64; }
fail() { echo "test-wheels: $*" >&2; exit 1; }
version="$(sed -n 's/^project(lgdriver VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
wheels=("$(cd "$1" && pwd)/lgdriver-$version-py3-none-manylinux_"*"_x86_64.whl")
[ -f "${wheels[0]}" ] || fail "no lgdriver-$version-py3-none-manylinux_*_x86_64.whl in $1" \
  "(scripts/build-wheels.sh makes it)"
[ ${#wheels[@]} -eq 1 ] || fail "more than one Linux wheel in $1:" "${wheels[@]##*/}"
wheel="${wheels[0]}"
debs_dir="$(cd "$1" && pwd)"
lib_deb="$debs_dir/liblgdriver0_${version}_amd64.deb"
tools_deb="$debs_dir/lgdriver-tools_${version}_amd64.deb"
work="$root/build/wheel-root"
lgsim_env=()
if [ -n "${LGSIM:-}" ]; then
  lgsim="$LGSIM"
elif [ -f "$lib_deb" ] && [ -f "$tools_deb" ]; then
  # The tools package's lgsim, with the library of its own package beside it.
  rm -rf "$work/debs" && mkdir -p "$work/debs"
  dpkg-deb -x "$lib_deb" "$work/debs" && dpkg-deb -x "$tools_deb" "$work/debs"
  lgsim="$work/debs/usr/bin/lgsim"
  lgsim_env=(env LD_LIBRARY_PATH="$work/debs/usr/lib/x86_64-linux-gnu")
else
  lgsim="$root/build/default/tools/lgsim/lgsim"
fi
[ -x "$lgsim" ] || fail "no lgsim at $lgsim (LGSIM names it)"
if [ "$(id -u)" -ne 0 ]; then
  echo "test-wheels: SKIPPED: the clean Debian roots need root (debootstrap, chroot)"
  exit 0
fi
# The bind mounts live in a mount namespace of this script's own and end with it.
if [ -z "${LG_WHEEL_NAMESPACE:-}" ]; then
  LG_WHEEL_NAMESPACE=1 exec unshare --mount --propagation private -- \
    "$root/scripts/$(basename "$0")" "$@"
fi
scripts/ensure-deps.sh debootstrap

cache="${LG_WHEEL_ROOT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lgdriver/debian-root-wheel.tar.gz}"
chroot_dir="$work/root"
old_root="$(scripts/bullseye-root.sh)"
sim=""
cleanup() {
  [ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null
  sim=""
  rm -rf "$old_root/tmp/lgdriver-wheel"
  return 0
}
trap cleanup EXIT
rm -rf "$work/root" "$work"/*.log "$work"/*.err "$work/use_wheel.py"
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

cat >"$work/use_wheel.py" <<'EOF'
import sys
import lgdriver

port, control_path = sys.argv[1], sys.argv[2]
print("library", lgdriver.library_path())
print("version", lgdriver.version())
with lgdriver.Device(port) as dev:
    dev.init_working_key()
    print("identifier", dev.identify().identifier.hex().upper())
    dev.power_on()
    print("select", dev.apdu(bytes.fromhex("00A4040007F04C4753494D01")))
    with open(control_path, "w") as control:
        control.write("result=0x9004\n")
    try:
        dev.identify()
        print("refused no")
    except lgdriver.DeviceRefused as e:
        print("refused", hex(e.code), e.text)
    print("after", dev.identify().identifier.hex().upper())
EOF

# try_wheel NAME DIR: the wheel installed with pip into a venv of the root DIR and run there
# against lgsim, whose link and control FIFO sit in the root's /tmp/lgdriver-wheel and whose
# pseudo-terminal is seen through /dev/pts bound into the root.
try_wheel() {
  local name="$1" dir="$2" tmp="/tmp/lgdriver-wheel"
  local in_root=(chroot "$dir" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8)
  for package in liblgdriver0 libmbedcrypto7 libmbedcrypto3; do
    ! "${in_root[@]}" dpkg-query -W "$package" >/dev/null 2>&1 || fail "the $name root has $package"
  done
  [ -z "$(find "$dir" -xdev -name 'libmbed*' -print -quit)" ] || fail "the $name root has mbed TLS"
  rm -rf "$dir$tmp"
  mkdir -p "$dir$tmp"
  mountpoint -q "$dir/dev/pts" || mount --bind /dev/pts "$dir/dev/pts"
  mountpoint -q "$dir/proc" || mount -t proc proc "$dir/proc"

  "${lgsim_env[@]}" "$lgsim" --link "$dir$tmp/port" --control "$dir$tmp/control" --seed 7 --generation 2 \
    --id 4C4753494D000001 >/dev/null 2>"$work/lgsim-$name.err" &
  sim=$!
  for _ in $(seq 500); do
    [ -L "$dir$tmp/port" ] && [ -p "$dir$tmp/control" ] && break
    sleep 0.01
  done
  [ -p "$dir$tmp/control" ] || { cat "$work/lgsim-$name.err" >&2; fail "lgsim did not start"; }
  local port
  port="$(readlink "$dir$tmp/port")"

  cp "$wheel" "$work/use_wheel.py" "$dir$tmp/"
  local python
  python="$("${in_root[@]}" python3 -c 'import platform; print(platform.python_version())')"
  "${in_root[@]}" python3 -m venv "$tmp/venv" >"$work/venv-$name.log" 2>&1 ||
    { cat "$work/venv-$name.log" >&2; fail "$name: venv"; }
  "${in_root[@]}" "$tmp/venv/bin/pip" install --no-index --disable-pip-version-check \
    "$tmp/$(basename "$wheel")" >"$work/pip-$name.log" 2>&1 ||
    { cat "$work/pip-$name.log" >&2; fail "$name: pip install (Python $python)"; }
  local out
  out="$(cd /tmp && "${in_root[@]}" "$tmp/venv/bin/python" "$tmp/use_wheel.py" "$port" \
    "$tmp/control" 2>&1)" || fail "$name (Python $python): the wheel's package against lgsim: $out"
  local expected="library $tmp/venv/lib/python3.X/site-packages/lgdriver/liblgdriver.so
version $version
identifier 4C4753494D000001
select ApduResponse(data=b'', sw=0x9000)
refused 0x9004 Inicialización requerida
after 4C4753494D000001"
  # The venv's Python version is the root's: compare the library's folder without it.
  local norm
  norm="$(sed -E 's#/python3\.[0-9]+/#/python3.X/#' <<<"$out")"
  [ "$norm" = "$expected" ] ||
    fail "$name (Python $python): the wheel's package against lgsim said:"$'\n'"$out"$'\n'"not:"$'\n'"$expected"
  cleanup
  local glibc
  glibc="$("${in_root[@]}" ldd --version | sed -n '1s/.* //p')"
  echo "test-wheels: $name (glibc $glibc, Python $python): $(basename "$wheel") installs with" \
    "pip into a venv, loads the library it carries, and identifies, sends an APDU and reports a" \
    "refusal against lgsim"
}

this_release="$(. /etc/os-release && echo "${VERSION_CODENAME:-this release}")"
try_wheel "$this_release" "$chroot_dir"
try_wheel bullseye "$old_root"

# A Python user's first run on Linux (docs/python.md), in the first root, with the venv the
# wheel went into: lgsim from the Debian packages, installed with apt, and the example script
# the wheel installs against it.
if [ ! -f "$lib_deb" ] || [ ! -f "$tools_deb" ]; then
  echo "test-wheels: no Debian packages in $1: the first run with lgdriver-tools' lgsim is not tried"
  exit 0
fi
in_root=(chroot "$chroot_dir" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8)
cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf"
cp "$lib_deb" "$tools_deb" "$chroot_dir/tmp/"
"${in_root[@]}" apt-get update -qq >"$work/apt.log" 2>&1 &&
  "${in_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    "/tmp/$(basename "$lib_deb")" "/tmp/$(basename "$tools_deb")" >>"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "$this_release: apt-get install of liblgdriver0 and lgdriver-tools"; }
chroot "$chroot_dir" /usr/bin/env -i PATH=/usr/bin:/bin lgsim --link /tmp/lg >"$work/lgsim-first.log" 2>&1 &
sim=$!
for _ in $(seq 500); do [ -L "$chroot_dir/tmp/lg" ] && break; sleep 0.01; done
[ -L "$chroot_dir/tmp/lg" ] || { cat "$work/lgsim-first.log" >&2; fail "lgsim --link /tmp/lg &: no link"; }
out="$("${in_root[@]}" sh -c 'cd /tmp/lgdriver-wheel && venv/bin/python -m lgdriver.examples.lg_check /tmp/lg' 2>&1)" ||
  fail "$this_release: venv/bin/python -m lgdriver.examples.lg_check /tmp/lg: $out"
grep -qx "card off; all is well" <<<"$out" || fail "$this_release: lg_check against lgsim said: $out"
cleanup
[ ! -e "$chroot_dir/tmp/lg" ] || fail "lgsim left its link behind"
echo "test-wheels: $this_release: the first run of docs/python.md: lgsim of lgdriver-tools" \
  "installed with apt, lgsim --link /tmp/lg &, and venv/bin/python -m" \
  "lgdriver.examples.lg_check /tmp/lg with the wheel's package"
