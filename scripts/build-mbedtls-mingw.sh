#!/usr/bin/env bash
# Builds the crypto library of mbed TLS for Windows x86-64 from Debian's own source package
# (scripts/build-mbedtls.sh) and installs headers and libmbedcrypto.a into
# "$(scripts/mingw-deps-dir.sh)/mbedtls". Does nothing when that build is already there (delete
# the folder, or pass --force, to rebuild). Root is not needed.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
deps="$(scripts/mingw-deps-dir.sh)"
prefix="$deps/mbedtls"

if [ "${1:-}" != "--force" ] && [ -f "$prefix/lib/libmbedcrypto.a" ] &&
  [ -f "$prefix/include/mbedtls/des.h" ]; then
  exit 0
fi

scripts/build-mbedtls.sh "$prefix" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake"
