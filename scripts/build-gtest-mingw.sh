#!/usr/bin/env bash
# Builds GoogleTest for Windows x86-64 from the sources that Debian's libgtest-dev ships in
# /usr/src/googletest and installs it into "$(scripts/mingw-deps-dir.sh)/googletest". Does
# nothing when that build is already there (delete the folder, or pass --force, to rebuild).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
deps="$(scripts/mingw-deps-dir.sh)"
prefix="$deps/googletest"
src=/usr/src/googletest

if [ "${1:-}" != "--force" ] && [ -f "$prefix/lib/libgtest.a" ] &&
  [ -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
  exit 0
fi
[ -f "$src/CMakeLists.txt" ] || { echo "build-gtest-mingw: $src missing (libgtest-dev)" >&2; exit 1; }

work="$deps/googletest-work"
rm -rf "$work" "$prefix"
mkdir -p "$work"
# Static test libraries over the shared C++ runtime, like the programs they are linked into.
cmake -S "$src" -B "$work" -G "Unix Makefiles" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DBUILD_SHARED_LIBS=OFF \
  -Dgtest_force_shared_crt=ON -DCMAKE_INSTALL_PREFIX="$prefix" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work" -j "$(nproc)" >"$work/build.log" 2>&1 || { tail -50 "$work/build.log" >&2; exit 1; }
cmake --install "$work" >/dev/null
rm -rf "$work"
echo "build-gtest-mingw: built into $prefix"
