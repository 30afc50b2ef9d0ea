#!/usr/bin/env bash
# Builds the release packages into dist/:
#   liblgdriver0_<version>_amd64.deb      the shared library (ldconfig through a dpkg trigger)
#   liblgdriver-dev_<version>_amd64.deb   headers, the .so link, CMake and pkg-config files
#   lgdriver-tools_<version>_amd64.deb    lgctl, lgsim and their manual pages
#   python3-lgdriver_<version>_all.deb    the Python binding for the system's python3, its README
#   lgdriver-<version>-win64.zip          the mingw-w64 build: DLL, runtime DLLs, lgctl.exe,
#                                         headers, import libraries (mingw and MSVC), the C example,
#                                         the NuGet package and its assemblies (dotnet/), the
#                                         Windows wheel (python/), the README and the guides,
#                                         LICENSE, lgctl's manual page as text
#   lgdriver-<version>-py3-none-manylinux_2_NN_x86_64.whl, lgdriver-<version>-py3-none-win_amd64.whl
#                                         the Python wheels (scripts/build-wheels.sh; NN: the
#                                         glibc floor of the Linux library, at most 31)
#   Lgdriver.<version>.nupkg              the .NET package (scripts/dotnet-pack.sh; only where the
#                                         .NET SDK is, which a plain Debian machine lacks)
#   SHA256SUMS                            of all of them
# The Debian packages are built with the flags Debian builds with (dpkg-buildflags, all hardening
# features). The NuGet package carries the zip's own lgdriver.dll and runtime DLLs, the same
# files byte for byte (one optimised build, linked without symbols; test-packages.sh compares
# them), and the zip carries it: the NuGet package and its assemblies in dotnet/, the Windows
# wheel in python/ (the same bytes as in dist/).
# Installs what it needs like the other scripts. Builds in build/package-deb,
# build/package-win64 and build/pkg-win64-* (LG_PACKAGE_BUILD=DIR: in DIR instead of build/), and
# the wheels' and the NuGet package's Linux library in a Debian 11 root
# (scripts/build-portable-linux.sh), which needs root. Usage: scripts/package.sh
# LG_DIST=DIR writes into DIR instead of dist/ (scripts/test-packages.sh reads LG_DIST too).
# LG_DEB_MAINTAINER="Name <address>" sets the Maintainer of the Debian packages.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
jobs="$(nproc)"
[ "$jobs" -gt 2 ] && jobs=2
dist="$(mkdir -p "${LG_DIST:-$root/dist}" && cd "${LG_DIST:-$root/dist}" && pwd)"
builds="$(mkdir -p "${LG_PACKAGE_BUILD:-$root/build}" && cd "${LG_PACKAGE_BUILD:-$root/build}" && pwd)"
start=$SECONDS

# dpkg-dev: dpkg-buildflags and dpkg-shlibdeps; groff: the Windows zip's manual page as text.
scripts/ensure-deps.sh dpkg-dev file groff-base g++-mingw-w64-x86-64-posix llvm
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
deb_build="$builds/package-deb"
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
win_build="$builds/package-win64"
# cpack installs what is built, without building again: the zip's DLL stays the one the NuGet
# package took below, whatever changed in the tree meanwhile.
win_configure() {
  cmake -S . -B "$win_build" --toolchain "$root/cmake/toolchain-mingw64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DLG_BUILD_TESTS=OFF -DLG_BUILD_EXAMPLES=OFF \
    -DLG_BUILD_BENCH=OFF -DLG_MAN_PAGES=ON -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON "$@" >/dev/null
}
win_configure
cmake --build "$win_build" -j "$jobs"

zip_dotnet="$builds/pkg-win64-dotnet"
zip_python="$builds/pkg-win64-python"
rm -rf "$zip_dotnet" "$zip_python"
mkdir -p "$zip_dotnet" "$zip_python"
LG_WIN_BUILD_DIR="$win_build" scripts/build-wheels.sh "$dist" >/dev/null
cp "$dist"/lgdriver-*-win_amd64.whl "$zip_python/"
# The DLLs as the zip gets them (the same install, component lib): lgdriver.dll as linked,
# without symbols, and the runtime DLLs it loads.
win_native="$builds/pkg-win64-native"
rm -rf "$win_native"
cmake --install "$win_build" --component lib --prefix "$win_native" >/dev/null
if command -v dotnet >/dev/null 2>&1; then
  LG_WIN_NATIVE_DIR="$win_native/bin" LG_DOTNET_PACK_WORK="$builds/dotnet-pack" \
    scripts/dotnet-pack.sh "$dist" >/dev/null
  # The package, and its assemblies for a host that references a DLL rather than a package.
  cp "$dist"/Lgdriver.*.nupkg "$zip_dotnet/"
  (cd "$zip_dotnet" && cmake -E tar xf "$dist"/Lgdriver.*.nupkg -- lib)
else
  echo "package: no dotnet (the .NET SDK) on the PATH: no NuGet package, and no dotnet/ in the zip"
fi

# --- the Windows zip -------------------------------------------------------------------------
extra=()
for folder in dotnet python; do
  from="$builds/pkg-win64-$folder"
  if [ -n "$(ls -A "$from")" ]; then
    extra+=(-DLG_ZIP_"${folder^^}"_DIR="$from")
  else
    extra+=(-DLG_ZIP_"${folder^^}"_DIR=)
  fi
done
win_configure "${extra[@]}"
(cd "$win_build" && cpack -G ZIP -B "$dist" >/dev/null)

rm -rf "$dist/_CPack_Packages"
(cd "$dist" && sha256sum -- *.deb *.zip *.whl $(ls *.nupkg 2>/dev/null) >SHA256SUMS)
echo "package: wrote into dist/ in $((SECONDS - start)) s:"
(cd "$dist" && ls -l)
