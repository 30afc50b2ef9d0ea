#!/usr/bin/env bash
# Builds the release packages into dist/:
#   liblgdriver0_<version>_amd64.deb      the shared library (ldconfig through a dpkg trigger)
#   liblgdriver-dev_<version>_amd64.deb   headers, the .so link, CMake and pkg-config files
#   lgdriver-tools_<version>_amd64.deb    lgctl, lgsim and their manual pages
#   python3-lgdriver_<version>_all.deb    the Python binding for the system's python3
#   lgdriver-<version>-win64.zip          the mingw-w64 build: DLL, runtime DLLs, lgctl.exe,
#                                         headers, import libraries (mingw and MSVC), the C example,
#                                         the C# binding's sources, LICENSE, lgctl's manual page
#   SHA256SUMS                            of all of them
# The Debian packages are built with the flags Debian builds with (dpkg-buildflags, all hardening
# features). The zip also takes, when they exist, the .NET package and assembly (dotnet/) and the
# Windows wheel (python/) that earlier steps put in build/pkg-win64-dotnet and build/pkg-win64-python.
# Installs what it needs like the other scripts. Builds in build/package-deb and
# build/package-win64. Usage: scripts/package.sh
# LG_DEB_MAINTAINER="Name <address>" sets the Maintainer of the Debian packages.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
jobs="$(nproc)"
[ "$jobs" -gt 2 ] && jobs=2
dist="$root/dist"
start=$SECONDS

# dpkg-dev: dpkg-buildflags and dpkg-shlibdeps; help2man and groff: the manual pages.
scripts/ensure-deps.sh dpkg-dev file help2man groff-base g++-mingw-w64-x86-64-posix llvm wine \
  wine64
scripts/build-mbedtls-mingw.sh

rm -rf "$dist"
mkdir -p "$dist"

# Every date in the packages (Debian changelog, manual pages) is the last commit's, so the same
# commit packs the same.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git rev-parse --git-dir >/dev/null 2>&1; then
  SOURCE_DATE_EPOCH="$(git log -1 --format=%ct)"
  export SOURCE_DATE_EPOCH
fi
maintainer=()
[ -n "${LG_DEB_MAINTAINER:-}" ] && maintainer=(-DLG_DEB_MAINTAINER="$LG_DEB_MAINTAINER")

# --- the Debian packages ---------------------------------------------------------------------
# Build type None: the optimisation and hardening come from dpkg-buildflags alone, as in a
# Debian build (bindnow, fortify, stack protector, PIE, relro).
deb_build="$root/build/package-deb"
rm -f "$deb_build/CMakeCache.txt"
(
  eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
  CXXFLAGS="$CXXFLAGS $CPPFLAGS" CFLAGS="$CFLAGS $CPPFLAGS" \
    cmake -S . -B "$deb_build" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
    -DLG_BUILD_TESTS=OFF -DLG_BUILD_EXAMPLES=OFF -DLG_BUILD_BENCH=OFF \
    -DCMAKE_SKIP_INSTALL_RPATH=ON -DLG_INSTALL_PYTHON_DIR=lib/python3/dist-packages \
    -DLG_MAN_PAGES=ON -DLG_DEBIAN_PACKAGES=ON "${maintainer[@]}" >/dev/null
)
cmake --build "$deb_build" -j "$jobs"
(cd "$deb_build" && cpack -G DEB -B "$dist" >/dev/null)

# --- the Windows zip -------------------------------------------------------------------------
# What other builds made for the zip's dotnet/ and python/ folders, when they made it.
extra=()
for folder in dotnet python; do
  from="$root/build/pkg-win64-$folder"
  if [ -d "$from" ] && [ -n "$(ls -A "$from")" ]; then
    extra+=(-DLG_ZIP_"${folder^^}"_DIR="$from")
  else
    extra+=(-DLG_ZIP_"${folder^^}"_DIR=)
    echo "package: no $from: the zip has no $folder/ folder"
  fi
done
win_build="$root/build/package-win64"
# The manual page is made by running lgctl.exe under wine, in a prefix of this build's own.
export WINEPREFIX="$win_build/wineprefix"
cmake -S . -B "$win_build" --toolchain "$root/cmake/toolchain-mingw64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DLG_BUILD_TESTS=OFF -DLG_BUILD_EXAMPLES=OFF \
  -DLG_BUILD_BENCH=OFF -DLG_MAN_PAGES=ON "${extra[@]}" >/dev/null
cmake --build "$win_build" -j "$jobs"
(cd "$win_build" && cpack -G ZIP -B "$dist" >/dev/null)
wineserver -k 2>/dev/null || true

rm -rf "$dist/_CPack_Packages"
(cd "$dist" && sha256sum -- *.deb *.zip >SHA256SUMS)
echo "package: wrote into dist/ in $((SECONDS - start)) s:"
(cd "$dist" && ls -l)
