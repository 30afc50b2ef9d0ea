#!/usr/bin/env bash
# Tests that scripts/build-wheels.sh makes its wheels from any Windows build folder:
#   1. none yet, on a machine that never built GoogleTest for Windows (a dependency folder with
#      mbed TLS alone): the library alone is configured there;
#   2. that folder again, now configured without the tests;
#   3. build/mingw64 as scripts/test-windows.sh configured it, with the tests, when it is there:
#      used as it is (its tests stay on).
# Each run makes both wheels and checks them (build-wheels.sh does). Works in build/wheels-test.
# Usage: scripts/test-build-wheels.sh   (as root, like build-wheels.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
work="$root/build/wheels-test"
fail() { echo "test-build-wheels: $*" >&2; exit 1; }
version="$(sed -n 's/^project(lgdriver VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"

scripts/build-mbedtls-mingw.sh
rm -rf "$work"
mkdir -p "$work/mingw-deps"
ln -s "$(scripts/mingw-deps-dir.sh)/mbedtls" "$work/mingw-deps/mbedtls"

made() { # made NAME LOG: the run's two wheels are there
  local wheels
  wheels="$(tail -n 2 "$2")"
  if ! grep -qE "/lgdriver-$version-py3-none-manylinux_2_[0-9]+_x86_64\.whl\$" <<<"$wheels" ||
    ! grep -qE "/lgdriver-$version-py3-none-win_amd64\.whl\$" <<<"$wheels"; then
    fail "$1: build-wheels.sh did not name both wheels last:"$'\n'"$wheels"
  fi
  echo "test-build-wheels: $1: both wheels made and checked"
}

for run in "no Windows build folder yet" "the folder it configured"; do
  LG_MINGW_DEPS="$work/mingw-deps" LG_WIN_BUILD_DIR="$work/win64" \
    scripts/build-wheels.sh "$work/dist" >"$work/out.log" 2>"$work/err.log" ||
    { tail -n 30 "$work/err.log" >&2; fail "$run: build-wheels.sh failed"; }
  made "$run" "$work/out.log"
done
grep -qx 'LG_BUILD_TESTS:BOOL=OFF' "$work/win64/CMakeCache.txt" ||
  fail "build-wheels.sh configured $work/win64 with the tests"

mingw="$root/build/mingw64"
if grep -qx 'LG_BUILD_TESTS:BOOL=ON' "$mingw/CMakeCache.txt" 2>/dev/null; then
  LG_WIN_BUILD_DIR="$mingw" scripts/build-wheels.sh "$work/dist" >"$work/out.log" \
    2>"$work/err.log" || { tail -n 30 "$work/err.log" >&2; fail "build/mingw64: build-wheels.sh failed"; }
  made "build/mingw64, configured with its tests" "$work/out.log"
  grep -qx 'LG_BUILD_TESTS:BOOL=ON' "$mingw/CMakeCache.txt" ||
    fail "build-wheels.sh switched build/mingw64's tests off"
else
  echo "test-build-wheels: skipped build/mingw64 with its tests: not configured" \
    "(scripts/test-windows.sh configures it)"
fi
