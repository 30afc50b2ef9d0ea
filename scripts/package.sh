#!/usr/bin/env bash
# Builds the release packages into dist/:
#   liblgdriver0_<version>_amd64.deb      the shared library (ldconfig through a dpkg trigger)
#   liblgdriver-dev_<version>_amd64.deb   headers, the .so link, CMake and pkg-config files
#   lgdriver-tools_<version>_amd64.deb    lgctl, lgsim and their manual pages
#   python3-lgdriver_<version>_all.deb    the Python binding for the system's python3
#   lgdriver-<version>-win64.zip          the mingw-w64 build: DLL, runtime DLLs, lgctl.exe,
#                                         headers, import libraries (mingw and MSVC), the C example,
#                                         the C# binding's sources, LICENSE, lgctl's manual page
#   lgdriver-<version>-py3-none-manylinux_2_NN_x86_64.whl, lgdriver-<version>-py3-none-win_amd64.whl
#                                         the Python wheels (scripts/build-wheels.sh; NN: the
#                                         glibc floor of the Linux library, at most 31)
#   Lgdriver.<version>.nupkg              the .NET package (scripts/dotnet-pack.sh; only where the
#                                         .NET SDK is, which a plain Debian machine lacks)
#   SHA256SUMS                            of all of them
# The Debian packages are built with the flags Debian builds with (dpkg-buildflags, all hardening
# features). The wheels and the NuGet package carry the zip's own lgdriver.dll, and the zip
# carries them: the NuGet package and its assemblies in dotnet/, the Windows wheel in python/
# (the same bytes as in dist/).
# Installs what it needs like the other scripts. Builds in build/package-deb and
# build/package-win64, and the wheels' and the NuGet package's Linux library in a Debian 11 root
# (scripts/build-portable-linux.sh), which needs root. Usage: scripts/package.sh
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

# --- the Windows build, then the wheels and the NuGet package that carry its DLL ---------------
win_build="$root/build/package-win64"
# The manual page is made by running lgctl.exe under wine, in a prefix of this build's own.
export WINEPREFIX="$win_build/wineprefix"
win_configure() {
  cmake -S . -B "$win_build" --toolchain "$root/cmake/toolchain-mingw64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DLG_BUILD_TESTS=OFF -DLG_BUILD_EXAMPLES=OFF \
    -DLG_BUILD_BENCH=OFF -DLG_MAN_PAGES=ON "$@" >/dev/null
}
win_configure
cmake --build "$win_build" -j "$jobs"

zip_dotnet="$root/build/pkg-win64-dotnet"
zip_python="$root/build/pkg-win64-python"
rm -rf "$zip_dotnet" "$zip_python"
mkdir -p "$zip_dotnet" "$zip_python"
LG_WIN_BUILD_DIR="$win_build" scripts/build-wheels.sh "$dist" >/dev/null
cp "$dist"/lgdriver-*-win_amd64.whl "$zip_python/"
if command -v dotnet >/dev/null 2>&1; then
  LG_WIN_BUILD_DIR="$win_build" scripts/dotnet-pack.sh "$dist" >/dev/null
  # The package, and its assemblies for a host that references a DLL rather than a package.
  cp "$dist"/Lgdriver.*.nupkg "$zip_dotnet/"
  (cd "$zip_dotnet" && cmake -E tar xf "$dist"/Lgdriver.*.nupkg -- lib)
else
  echo "package: no dotnet (the .NET SDK) on the PATH: no NuGet package, and no dotnet/ in the zip"
fi

# --- the Windows zip -------------------------------------------------------------------------
extra=()
for folder in dotnet python; do
  from="$root/build/pkg-win64-$folder"
  if [ -n "$(ls -A "$from")" ]; then
    extra+=(-DLG_ZIP_"${folder^^}"_DIR="$from")
  else
    extra+=(-DLG_ZIP_"${folder^^}"_DIR=)
  fi
done
win_configure "${extra[@]}"
(cd "$win_build" && cpack -G ZIP -B "$dist" >/dev/null)
wineserver -k 2>/dev/null || true

rm -rf "$dist/_CPack_Packages"
(cd "$dist" && sha256sum -- *.deb *.zip *.whl $(ls *.nupkg 2>/dev/null) >SHA256SUMS)
echo "package: wrote into dist/ in $((SECONDS - start)) s:"
(cd "$dist" && ls -l)
