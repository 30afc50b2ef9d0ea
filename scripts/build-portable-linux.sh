#!/usr/bin/env bash
# Builds a liblgdriver.so for Linux x86-64 that loads wherever glibc is 2.31 or newer (Debian 11,
# Ubuntu 20.04, RHEL 9) and needs nothing else: mbed TLS (its crypto library, built
# position-independent from Debian's own source package) and the C++ runtime are linked in
# statically, and the library exports its C interface alone (cmake/lgdriver-portable.map). It is
# the native library that the Python wheel and the NuGet package carry.
#
# A library asks for the newest glibc its compiler's system had, so it is built with Debian 11's
# g++ 10 and glibc 2.31, inside a Debian 11 root (scripts/bullseye-root.sh makes it once). CMake
# is this machine's (the project needs 3.25, Debian 11 has 3.18): it drives compiler wrappers
# that run the root's gcc, g++ and binutils through chroot. The source tree and the mbed TLS cache
# are bind-mounted into the root at their own paths, in a mount namespace of this script's own
# (the mounts end with it), so every path CMake writes means the same file inside and out.
#
# Output: build/portable-linux/liblgdriver.so (a plain file, not a link), then
# scripts/check-portable-linux.sh checks its exports, its glibc floor and what it needs. mbed TLS
# is cached in "${XDG_CACHE_HOME:-$HOME/.cache}/lgdriver/linux-x64" (LG_PORTABLE_DEPS overrides
# it), built again when the root's compiler differs from the one that built it; --force rebuilds
# it. Needs root (debootstrap, chroot, mount).
# Usage: scripts/build-portable-linux.sh [--force]
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
if [ "$(id -u)" -ne 0 ]; then
  echo "build-portable-linux: needs root: it builds inside a Debian 11 root (debootstrap, chroot," \
    "bind mounts). Run it as root; nothing was built." >&2
  exit 1
fi
# Everything below runs in a private mount namespace, so that no bind mount outlives the build.
if [ -z "${LG_PORTABLE_NAMESPACE:-}" ]; then
  LG_PORTABLE_NAMESPACE=1 exec unshare --mount --propagation private -- \
    "$root/scripts/$(basename "$0")" "$@"
fi

deps="${LG_PORTABLE_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/lgdriver/linux-x64}"
prefix="$deps/mbedtls"
out="$root/build/portable-linux"
jobs="$(nproc)"
[ "$jobs" -gt 2 ] && jobs=2

scripts/ensure-deps.sh
sysroot="$(scripts/bullseye-root.sh)"

mkdir -p "$deps" "$out"
# CMake's own modules too: it compiles some of them to learn about the compiler.
echo 'message("${CMAKE_ROOT}")' >"$out/cmake-root.cmake"
cmake_root="$(cmake -P "$out/cmake-root.cmake" 2>&1)"
for dir in "$root" "$deps" "$cmake_root"; do
  mkdir -p "$sysroot$dir"
  mount --bind "$dir" "$sysroot$dir"
done
mount -o remount,bind,ro "$sysroot$cmake_root"

# The root's tools under their own names, so that CMake finds ar, ranlib and the rest beside the
# compilers. Each runs in the root from the caller's folder, which is at the same path there.
toolchain="$out/toolchain"
mkdir -p "$toolchain"
for tool in gcc g++ ar ranlib ld nm objcopy objdump readelf strip; do
  wrapper="#!/bin/sh
# Debian 11's $tool, in the root that scripts/build-portable-linux.sh mounts the tree into.
exec chroot $(printf '%q' "$sysroot") /usr/bin/env -i PATH=/usr/bin:/bin LC_ALL=C \\
  \${SOURCE_DATE_EPOCH:+SOURCE_DATE_EPOCH=\"\$SOURCE_DATE_EPOCH\"} \\
  /bin/sh -c 'cd \"\$0\" && exec \"\$@\"' \"\$PWD\" $tool \"\$@\""
  if [ "$(cat "$toolchain/$tool" 2>/dev/null)" != "$wrapper" ]; then
    printf '%s\n' "$wrapper" >"$toolchain/$tool"
    chmod +x "$toolchain/$tool"
  fi
done
compiler="$("$toolchain/g++" --version | sed -n 1p), glibc $(chroot "$sysroot" /usr/bin/ldd --version |
  sed -n '1s/.* //p')"

if [ "${1:-}" = "--force" ] || [ ! -f "$prefix/lib/libmbedcrypto.a" ] ||
  [ ! -f "$prefix/include/mbedtls/des.h" ] || [ "$(cat "$prefix/COMPILER" 2>/dev/null)" != "$compiler" ]; then
  # Position-independent: it goes into a shared library.
  scripts/build-mbedtls.sh "$prefix" -DCMAKE_C_COMPILER="$toolchain/gcc" \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  echo "$compiler" >"$prefix/COMPILER"
fi

# The library alone. --exclude-libs keeps the static libraries' symbols out of the exports, and
# the version script keeps everything but the C interface in, so that a host's own mbed TLS or
# C++ runtime never binds to ours.
build="$out/cmake"
if [ "$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null)" != \
  "$toolchain/g++" ]; then
  rm -rf "$build" # another compiler's build
fi
# CMake finds the headers a source includes itself rather than from the compiler's list, which
# names the root's system headers by paths this machine does not have (every object would be
# out of date at every build).
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DLG_BUILD_TESTS=OFF -DLG_BUILD_TOOLS=OFF \
  -DLG_BUILD_EXAMPLES=OFF -DMBEDTLS_ROOT="$prefix" -DMbedCrypto_INCLUDE_DIR="$prefix/include" \
  -DMbedCrypto_LIBRARY="$prefix/lib/libmbedcrypto.a" -DCMAKE_C_COMPILER="$toolchain/gcc" \
  -DCMAKE_CXX_COMPILER="$toolchain/g++" -DCMAKE_DEPENDS_USE_COMPILER=OFF \
  -DCMAKE_SHARED_LINKER_FLAGS="-static-libstdc++ -static-libgcc -Wl,--exclude-libs,ALL -Wl,--version-script=$root/cmake/lgdriver-portable.map" \
  >/dev/null
# Linked again each time: CMake does not see the version script change.
rm -f "$build"/src/liblgdriver.so*
cmake --build "$build" --target lgdriver -j "$jobs"
so="$(readlink -f "$build/src/liblgdriver.so")"
cp "$so" "$out/liblgdriver.so.part"
mv "$out/liblgdriver.so.part" "$out/liblgdriver.so"

scripts/check-portable-linux.sh "$out/liblgdriver.so"
echo "build-portable-linux: $out/liblgdriver.so, built with $compiler"
