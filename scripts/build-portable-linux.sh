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
  # Position-independent: it goes into a shared library.
  scripts/build-mbedtls.sh "$prefix" -DCMAKE_POSITION_INDEPENDENT_CODE=ON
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
