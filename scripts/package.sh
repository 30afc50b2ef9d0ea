#!/usr/bin/env bash
# Builds the release packages into dist/:
#   lgdriver_<version>_amd64.deb     the Debian package (library, headers, CMake package and
#                                    pkg-config file, lgctl, lgsim, the Python binding, docs)
#   lgdriver-<version>-win64.zip     the mingw-w64 build: DLL, runtime DLLs, lgctl.exe, headers,
#                                    import libraries (mingw and MSVC), the C# binding's sources
#   SHA256SUMS                       of both
# Installs what it needs like the other scripts. Optimised builds in build/package-deb and
# build/package-win64. Usage: scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
jobs="$(nproc)"
dist="$root/dist"

# dpkg-dev: dpkg-shlibdeps, which computes the package's Depends.
scripts/ensure-deps.sh dpkg-dev file g++-mingw-w64-x86-64-posix llvm
scripts/build-mbedtls-mingw.sh

rm -rf "$dist"
mkdir -p "$dist"

# --- the Debian package ----------------------------------------------------------------------
deb_build="$root/build/package-deb"
cmake -S . -B "$deb_build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DLG_BUILD_TESTS=OFF -DLG_BUILD_EXAMPLES=OFF -DLG_BUILD_BENCH=OFF \
  -DCMAKE_SKIP_INSTALL_RPATH=ON -DLG_INSTALL_PYTHON_DIR=lib/python3/dist-packages >/dev/null
cmake --build "$deb_build" -j "$jobs"
(cd "$deb_build" && cpack -G DEB -B "$dist" >/dev/null)

# --- the Windows zip -------------------------------------------------------------------------
win_build="$root/build/package-win64"
cmake -S . -B "$win_build" --toolchain "$root/cmake/toolchain-mingw64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DLG_BUILD_TESTS=OFF -DLG_BUILD_EXAMPLES=OFF \
  -DLG_BUILD_BENCH=OFF >/dev/null
cmake --build "$win_build" -j "$jobs"
(cd "$win_build" && cpack -G ZIP -B "$dist" >/dev/null)

rm -rf "$dist/_CPack_Packages"
(cd "$dist" && sha256sum -- *.deb *.zip >SHA256SUMS)
echo "package: wrote into dist/:"
(cd "$dist" && ls -l)
