#!/usr/bin/env bash
# Builds lgdriver.dll for the packages that carry it (the Python wheel, the NuGet package) and
# prints its build folder (the DLL is in its bin/). The folder is LG_WIN_BUILD_DIR, by default
# build/mingw64 (which scripts/test-windows.sh configures, with its tests). A configured folder is
# used as it is, whatever its options: only the library is built there. Where none is
# configured, the library alone is configured (no tests, so no GoogleTest for Windows is needed),
# in LG_WIN_BUILD_DIR when it is set, else in build/win64-dll, which leaves build/mingw64 to
# test-windows.sh. mbed TLS for Windows is built first when it is not cached.
# Usage: scripts/build-win-dll.sh   (progress on standard error)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
win="${LG_WIN_BUILD_DIR:-$root/build/mingw64}"
if [ -z "${LG_WIN_BUILD_DIR:-}" ] && [ ! -f "$win/CMakeCache.txt" ]; then
  win="$root/build/win64-dll"
fi

scripts/ensure-deps.sh g++-mingw-w64-x86-64-posix >&2
scripts/build-mbedtls-mingw.sh >&2
if [ ! -f "$win/CMakeCache.txt" ]; then
  cmake -S . -B "$win" --toolchain "$root/cmake/toolchain-mingw64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DLG_BUILD_TESTS=OFF -DLG_BUILD_TOOLS=OFF \
    -DLG_BUILD_EXAMPLES=OFF >&2
fi
cmake --build "$win" --target lgdriver -j 2 >&2
[ -f "$win/bin/lgdriver.dll" ] || { echo "build-win-dll: no $win/bin/lgdriver.dll" >&2; exit 1; }
echo "$win"
