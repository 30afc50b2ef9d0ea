#!/usr/bin/env bash
# Tests the packages of dist/ (scripts/package.sh) as a user would meet them:
#   the .deb: its control data (computed Depends, description, ldconfig) and its files; then it
#     is installed with apt into a clean Debian root (debootstrap, cached in
#     ~/.cache/lgdriver/debian-root.tar.gz; LG_DEBIAN_ROOT_CACHE moves it), where lgctl --version,
#     lgctl codes 9000, a C and a C++ host built with `pkg-config --cflags --libs lgdriver`, and
#     the Python binding with the system's python3 and no variable set all run. Without root
#     the package is unpacked with dpkg-deb -x instead, and only lgctl runs from it.
#   the zip: unpacked into a fresh folder; under wine, in a fresh prefix and with an empty
#     WINEPATH, lgctl.exe --version runs and lgctl.exe -p COM5 info reads lgsim through a COM
#     port.
# Usage: scripts/test-packages.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
dist="$root/dist"
work="$root/build/package-test"
version="$(sed -n 's/^project(lgdriver VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
deb="$dist/lgdriver_${version}_amd64.deb"
zip="$dist/lgdriver-${version}-win64.zip"

fail() {
  echo "test-packages: $*" >&2
  exit 1
}
[ -f "$deb" ] || fail "no $deb (run scripts/package.sh)"
[ -f "$zip" ] || fail "no $zip (run scripts/package.sh)"
(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match"

scripts/ensure-deps.sh debootstrap wine wine64 socat
rm -rf "$work"
mkdir -p "$work"

# --- the .deb: control data and files --------------------------------------------------------
info="$(dpkg-deb --info "$deb")"
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = lgdriver ] || fail "Package is not lgdriver"
[ "$(field Version)" = "$version" ] || fail "Version is $(field Version), not $version"
[ "$(field Architecture)" = amd64 ] || fail "Architecture is not amd64"
depends="$(field Depends)"
for dep in libc6 libstdc++6 libmbedcrypto7; do
  grep -q "\b$dep\b" <<<"$depends" || fail "Depends lacks $dep: $depends"
done
[ -n "$(field Description)" ] || fail "no Description"
grep -q ldconfig < <(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./postinst) ||
  fail "postinst does not run ldconfig"
echo "test-packages: Depends: $depends"

contents="$(dpkg-deb --contents "$deb" | awk '{print $6}')"
expected=(
  ./usr/lib/x86_64-linux-gnu/liblgdriver.so.${version}
  ./usr/lib/x86_64-linux-gnu/liblgdriver.so.${version%%.*}
  ./usr/lib/x86_64-linux-gnu/liblgdriver.so
  ./usr/include/lgdriver/lgdriver.h
  ./usr/include/lgdriver/lgdriver_c.h
  ./usr/include/lgdriver/commands/CMD_LG_ADS.h
  ./usr/lib/x86_64-linux-gnu/cmake/lgdriver/lgdriverConfig.cmake
  ./usr/lib/x86_64-linux-gnu/pkgconfig/lgdriver.pc
  ./usr/bin/lgctl
  ./usr/bin/lgsim
  ./usr/share/doc/lgdriver/README.md
  ./usr/share/doc/lgdriver/CHANGELOG.md
)
[ -d bindings/python/lgdriver ] && expected+=(./usr/lib/python3/dist-packages/lgdriver/__init__.py)
for f in "${expected[@]}"; do
  grep -qxF "$f" <<<"$contents" || fail "the .deb lacks $f"
done
echo "test-packages: the .deb holds the library, headers, CMake and pkg-config files, lgctl," \
  "lgsim, the docs$([ -d bindings/python/lgdriver ] && echo ', the Python binding')"

# --- the .deb installed ----------------------------------------------------------------------
host_c="$root/examples/host_example.c"
host_cpp="$root/examples/host_example.cpp"
if [ "$(id -u)" -eq 0 ] && command -v debootstrap >/dev/null 2>&1 && command -v chroot >/dev/null; then
  cache="${LG_DEBIAN_ROOT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lgdriver/debian-root.tar.gz}"
  if [ ! -f "$cache" ]; then
    # The machine's own Debian mirror and release, as apt knows them.
    mirror="$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*debian\)[[:space:]]*$/\1/p' \
      /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)"
    [ -n "$mirror" ] || mirror="$(awk '$1=="deb" && $2 ~ /debian$/ {print $2; exit}' \
      /etc/apt/sources.list 2>/dev/null)"
    suite="$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")"
    [ -n "$mirror" ] || fail "no Debian mirror in the apt sources"
    echo "test-packages: making a clean $suite root (debootstrap, some minutes; cached after)"
    fresh="$work/debootstrap"
    debootstrap --variant=minbase --include=gcc,g++,libc6-dev,pkg-config,python3 \
      "$suite" "$fresh" "$mirror" >"$work/debootstrap.log" 2>&1 ||
      { tail -n 20 "$work/debootstrap.log" >&2; fail "debootstrap failed"; }
    mkdir -p "$(dirname "$cache")"
    tar -C "$fresh" -czf "$cache.part" . && mv "$cache.part" "$cache"
    rm -rf "$fresh"
  fi
  chroot_dir="$work/root"
  mkdir -p "$chroot_dir"
  tar -C "$chroot_dir" -xzf "$cache"
  cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf"
  cp "$deb" "$host_c" "$host_cpp" "$chroot_dir/tmp/"
  in_root() { chroot "$chroot_dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LANG=C.UTF-8 "$@"; }
  in_root apt-get update -qq >/dev/null
  in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    "/tmp/$(basename "$deb")" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt install"; }

  out="$(in_root lgctl --version)"
  [ "$out" = "lgctl $version" ] || fail "lgctl --version says \"$out\""
  in_root lgctl codes 9000 | grep -q "Comando finalizado exitosamente" || fail "lgctl codes 9000"
  # Hosts built against the installed files only, as a Makefile would build them.
  in_root sh -c 'gcc -std=c99 -Wall -Werror /tmp/host_example.c $(pkg-config --cflags --libs lgdriver) -o /tmp/host_c &&
                 g++ -std=c++17 -Wall -Werror /tmp/host_example.cpp $(pkg-config --cflags --libs lgdriver) -o /tmp/host_cpp' ||
    fail "a host does not build with pkg-config"
  for host in host_c host_cpp; do
    status=0
    err="$(in_root "/tmp/$host" /dev/no-such-port 2>&1 >/dev/null)" || status=$?
    [ "$status" = 2 ] && grep -q "Error open port command" <<<"$err" ||
      fail "$host without a device: exit $status, $err"
  done
  if [ -d bindings/python/lgdriver ]; then
    out="$(in_root python3 -c 'import lgdriver; print(lgdriver.result_text(0x9000, 2))')"
    [ "$out" = "Comando finalizado exitosamente" ] || fail "the Python binding: $out"
  fi
  in_root dpkg -r lgdriver >/dev/null || fail "dpkg -r"
  [ ! -e "$chroot_dir/usr/lib/x86_64-linux-gnu/liblgdriver.so.${version}" ] || fail "not removed"
  echo "test-packages: installed with apt in a clean root: lgctl, hosts built with pkg-config" \
    "and the Python binding run; removed cleanly"
  rm -rf "$chroot_dir"
else
  tree="$work/deb-tree"
  dpkg-deb -x "$deb" "$tree"
  out="$(LD_LIBRARY_PATH="$tree/usr/lib/x86_64-linux-gnu" "$tree/usr/bin/lgctl" --version)"
  [ "$out" = "lgctl $version" ] || fail "lgctl --version says \"$out\""
  echo "test-packages: not root: the .deb unpacked with dpkg-deb -x; lgctl --version runs"
fi

# --- the zip under wine ----------------------------------------------------------------------
unpacked="$work/zip"
mkdir -p "$unpacked"
(cd "$unpacked" && cmake -E tar xf "$zip")
top="$unpacked/lgdriver-${version}-win64"
for f in bin/lgdriver.dll bin/lgctl.exe bin/libstdc++-6.dll bin/libgcc_s_seh-1.dll \
  bin/libwinpthread-1.dll include/lgdriver/lgdriver.h include/lgdriver/lgdriver_c.h \
  lib/liblgdriver.dll.a lib/lgdriver.def lib/lgdriver.lib README.md CHANGELOG.md; do
  [ -f "$top/$f" ] || fail "the zip lacks $f"
done
if [ -d bindings/dotnet/Lgdriver ]; then
  ls "$top"/bindings/dotnet/Lgdriver/*.cs >/dev/null 2>&1 || fail "the zip lacks the C# sources"
fi

export WINEPREFIX="$work/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPATH=""
pids=()
cleanup() {
  wineserver -k 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
wine64() { if command -v wine >/dev/null 2>&1; then wine "$@"; else /usr/lib/wine/wine64 "$@"; fi; }
wine64 wineboot --init >/dev/null 2>&1
out="$(wine64 "$top/bin/lgctl.exe" --version | tr -d '\r')"
[ "$out" = "lgctl $version" ] || fail "lgctl.exe --version says \"$out\""

lgsim="$root/build/package-deb/tools/lgsim/lgsim"
[ -x "$lgsim" ] || fail "no lgsim in build/package-deb"
rm -f "$WINEPREFIX/dosdevices/com5"
"$lgsim" --link "$WINEPREFIX/dosdevices/com5" --id 5A1B2C3D4E5F6071 >"$work/lgsim.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -e "$WINEPREFIX/dosdevices/com5" ] && break; sleep 0.1; done
out="$(wine64 "$top/bin/lgctl.exe" -p COM5 info | tr -d '\r')" || fail "lgctl.exe -p COM5 info: $out"
grep -qi 5A1B2C3D4E5F6071 <<<"$out" || fail "lgctl.exe -p COM5 info did not show lgsim: $out"
echo "test-packages: the zip runs where it is unpacked: lgctl.exe --version, and -p COM5 info" \
  "against lgsim, with an empty WINEPATH"
