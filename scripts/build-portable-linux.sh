#!/usr/bin/env bash
# Builds a liblgdriver.so for Linux x86-64 that needs nothing beyond glibc: mbed TLS (its crypto
# library, built position-independent from Debian's own source package) and the C++ runtime are
# linked in statically, and none of their symbols is exported. It is the native library that the
# NuGet package and the Python wheel carry.
# Output: build/portable-linux/liblgdriver.so (a plain file, not a link); the check of what it
# needs runs at the end. mbed TLS is cached in "${XDG_CACHE_HOME:-$HOME/.cache}/lgdriver/linux-x64"
# (LG_PORTABLE_DEPS overrides it); --force rebuilds it.
# Usage: scripts/build-portable-linux.sh [--force]
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
deps="${LG_PORTABLE_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/lgdriver/linux-x64}"
prefix="$deps/mbedtls"
out="$root/build/portable-linux"
jobs="$(nproc)"
[ "$jobs" -gt 2 ] && jobs=2

scripts/ensure-deps.sh

if [ "${1:-}" = "--force" ] || [ ! -f "$prefix/lib/libmbedcrypto.a" ] ||
  [ ! -f "$prefix/include/mbedtls/des.h" ]; then
  work="$deps/mbedtls-work"
  rm -rf "$work" "$prefix"
  mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/parts" \
    "$work/src"
  # Debian's source package through a private apt state: the machine's archive entries with
  # deb-src in place of deb, its own lists and cache; the system's apt setup is left alone.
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
    echo "build-portable-linux: no Debian or Ubuntu archive entry found in /etc/apt" >&2
    exit 1
  fi
  apt_opts=(-q -o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$work/apt/parts"
    -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache"
    -o "APT::Sandbox::User=$(id -un)")
  echo "build-portable-linux: fetching Debian's mbedtls source package"
  apt-get "${apt_opts[@]}" update >"$work/apt-update.log" 2>&1 ||
    { cat "$work/apt-update.log" >&2; exit 1; }
  (cd "$work/src" && apt-get "${apt_opts[@]}" source --download-only mbedtls \
    >"$work/apt-source.log" 2>&1) || { cat "$work/apt-source.log" >&2; exit 1; }
  orig=("$work"/src/mbedtls_*.orig.tar.*)
  [ -f "${orig[0]}" ] || { echo "build-portable-linux: no orig tarball fetched" >&2; exit 1; }
  srcdir="$work/src/mbedtls"
  mkdir -p "$srcdir"
  tar -xf "${orig[0]}" -C "$srcdir" --strip-components=1
  # Position-independent: it goes into a shared library.
  cmake -S "$srcdir" -B "$work/build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DENABLE_TESTING=OFF -DENABLE_PROGRAMS=OFF \
    -DUSE_SHARED_MBEDTLS_LIBRARY=OFF -DUSE_STATIC_MBEDTLS_LIBRARY=ON >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; exit 1; }
  cmake --build "$work/build" --target mbedcrypto -j "$jobs" >"$work/build.log" 2>&1 ||
    { tail -50 "$work/build.log" >&2; exit 1; }
  mkdir -p "$prefix/lib" "$prefix/include"
  cp -r "$srcdir/include/mbedtls" "$srcdir/include/psa" "$prefix/include/"
  cp "$work/build/library/libmbedcrypto.a" "$prefix/lib/"
  basename "${orig[0]}" >"$prefix/SOURCE"
  rm -rf "$work"
  echo "build-portable-linux: $(cat "$prefix/SOURCE") built into $prefix"
fi

# The library alone. --exclude-libs keeps the static libraries' symbols out of the exports, so
# that a host's own mbed TLS or C++ runtime never binds to ours.
cmake -S . -B "$out/cmake" -DCMAKE_BUILD_TYPE=Release -DLG_BUILD_TESTS=OFF -DLG_BUILD_TOOLS=OFF \
  -DLG_BUILD_EXAMPLES=OFF -DMBEDTLS_ROOT="$prefix" \
  -DCMAKE_SHARED_LINKER_FLAGS="-static-libstdc++ -static-libgcc -Wl,--exclude-libs,ALL" >/dev/null
cmake --build "$out/cmake" --target lgdriver -j "$jobs"
so="$(readlink -f "$out/cmake/src/liblgdriver.so")"
cp "$so" "$out/liblgdriver.so"

needed="$(objdump -p "$out/liblgdriver.so" | sed -n 's/^ *NEEDED *//p')"
extra="$(grep -vxE 'libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|ld-linux-x86-64\.so\.2' \
  <<<"$needed" || true)"
if [ -n "$extra" ]; then
  echo "build-portable-linux: liblgdriver.so needs more than glibc:" $extra >&2
  exit 1
fi
echo "build-portable-linux: $out/liblgdriver.so needs only" $needed
