#!/usr/bin/env bash
# Builds the crypto library of mbed TLS from Debian's own source package, statically, and
# installs its headers and libmbedcrypto.a into PREFIX (PREFIX/include, PREFIX/lib, and
# PREFIX/SOURCE naming the tarball). The arguments after PREFIX go to CMake's configure step:
# the target's toolchain, position-independent code. Used by scripts/build-mbedtls-mingw.sh
# (Windows) and scripts/build-portable-linux.sh (a liblgdriver.so that needs only glibc).
#
# The source package is fetched with apt through a private state folder: its sources list is the
# machine's Debian entry with deb-src in place of deb, so the system's apt setup, lists and locks
# are left untouched and no mirror is named here. Root is not needed.
# Usage: scripts/build-mbedtls.sh PREFIX [CMAKE_ARG ...]
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: scripts/build-mbedtls.sh PREFIX [CMAKE_ARG ...]" >&2; exit 64; }
prefix="$1"
shift
jobs="$(nproc)"
[ "$jobs" -gt 2 ] && jobs=2

work="$prefix-work"
rm -rf "$work" "$prefix"
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/parts" \
  "$work/src"

# The machine's Debian (or Ubuntu) archive entries, turned into source entries.
src_list="$work/apt/parts/sources.sources"
found=0
for f in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list.d/ubuntu.sources; do
  if [ -f "$f" ]; then
    sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$src_list"
    found=1
    break
  fi
done
if [ "$found" = 0 ] && [ -f /etc/apt/sources.list ] &&
  grep -qE '^deb[[:space:]]' /etc/apt/sources.list; then
  src_list="$work/apt/parts/sources.list"
  grep -E '^deb[[:space:]]' /etc/apt/sources.list | sed -E 's/^deb[[:space:]]/deb-src /' >"$src_list"
  found=1
fi
if [ "$found" = 0 ]; then
  echo "build-mbedtls: no Debian or Ubuntu archive entry found in /etc/apt" >&2
  exit 1
fi

apt_opts=(-q -o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$work/apt/parts"
  -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache"
  -o "APT::Sandbox::User=$(id -un)")
echo "build-mbedtls: fetching Debian's mbedtls source package"
apt-get "${apt_opts[@]}" update >"$work/apt-update.log" 2>&1 ||
  { cat "$work/apt-update.log" >&2; exit 1; }
(cd "$work/src" && apt-get "${apt_opts[@]}" source --download-only mbedtls \
  >"$work/apt-source.log" 2>&1) || { cat "$work/apt-source.log" >&2; exit 1; }

orig=("$work"/src/mbedtls_*.orig.tar.*)
[ -f "${orig[0]}" ] || { echo "build-mbedtls: no orig tarball fetched" >&2; exit 1; }
srcdir="$work/src/mbedtls"
mkdir -p "$srcdir"
tar -xf "${orig[0]}" -C "$srcdir" --strip-components=1

# Only the crypto library is needed; the upstream default configuration has DES and no
# threading layer, which suits every target as it is.
cmake -S "$srcdir" -B "$work/build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release \
  -DENABLE_TESTING=OFF -DENABLE_PROGRAMS=OFF -DUSE_SHARED_MBEDTLS_LIBRARY=OFF \
  -DUSE_STATIC_MBEDTLS_LIBRARY=ON "$@" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" --target mbedcrypto -j "$jobs" >"$work/build.log" 2>&1 ||
  { tail -50 "$work/build.log" >&2; exit 1; }

mkdir -p "$prefix/lib" "$prefix/include"
cp -r "$srcdir/include/mbedtls" "$srcdir/include/psa" "$prefix/include/"
cp "$work/build/library/libmbedcrypto.a" "$prefix/lib/"
basename "${orig[0]}" >"$prefix/SOURCE"
rm -rf "$work"
echo "build-mbedtls: $(cat "$prefix/SOURCE") built into $prefix"
