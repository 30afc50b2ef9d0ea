#!/usr/bin/env bash
# Makes the NuGet package of the .NET binding: Lgdriver.<version>.nupkg with lib/netstandard2.0
# and lib/net8.0 (assembly and XML docs), runtimes/win-x64/native/ (lgdriver.dll and the runtime
# DLLs it loads) and runtimes/linux-x64/native/liblgdriver.so (scripts/build-portable-linux.sh:
# nothing needed beyond glibc 2.31, as root). Then checks that all of it is inside.
# Usage: scripts/dotnet-pack.sh [OUTDIR]   (default build/nuget; prints the package's path last)
# The Windows DLLs: LG_WIN_NATIVE_DIR, when set, is a folder of the DLLs to pack as they are
# (scripts/package.sh gives the Windows zip's own, so that both carry the same files). Otherwise
# lgdriver.dll comes from scripts/build-win-dll.sh: LG_WIN_BUILD_DIR (default build/mingw64,
# which scripts/test-windows.sh builds) configured however it was, or the library alone where no
# tree is configured; it is packed without symbols, and the runtime DLLs without debug sections,
# as the zip has them. The package holds no symbols (and there is no symbol package: NuGet's
# .snupkg holds the assemblies' portable PDBs, never a native library's symbols).
# LG_REPOSITORY_URL, when set, is written into the package as its repository. Works in
# build/dotnet-pack (LG_DOTNET_PACK_WORK moves it).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
out="$(mkdir -p "${1:-build/nuget}" && cd "${1:-build/nuget}" && pwd)"
work="${LG_DOTNET_PACK_WORK:-$root/build/dotnet-pack}"
export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1
command -v dotnet >/dev/null 2>&1 || { echo "dotnet-pack: no dotnet (the .NET SDK)" >&2; exit 1; }

# Linux: the portable library.
scripts/build-portable-linux.sh >/dev/null
linux="$root/build/portable-linux/liblgdriver.so"

# Windows: the cross-built DLL and the compiler's runtime DLLs that it imports (the compiler
# says where they are).
scripts/ensure-deps.sh g++-mingw-w64-x86-64-posix unzip
rm -rf "$work" && mkdir -p "$work/win-x64"
if [ -n "${LG_WIN_NATIVE_DIR:-}" ]; then
  for dll in lgdriver.dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
    [ -f "$LG_WIN_NATIVE_DIR/$dll" ] ||
      { echo "dotnet-pack: no $dll in LG_WIN_NATIVE_DIR ($LG_WIN_NATIVE_DIR)" >&2; exit 1; }
    cp "$LG_WIN_NATIVE_DIR/$dll" "$work/win-x64/"
  done
else
  win="$(scripts/build-win-dll.sh 2>"$root/build/build-win-dll.log")" ||
    { cat "$root/build/build-win-dll.log" >&2; exit 1; }
  cp "$win/bin/lgdriver.dll" "$work/win-x64/"
  for dll in $(x86_64-w64-mingw32-objdump -p "$win/bin/lgdriver.dll" |
    sed -n 's/^[[:space:]]*DLL Name: //p' | grep -iE '^(libstdc\+\+|libgcc|libwinpthread)'); do
    path="$(x86_64-w64-mingw32-g++-posix -print-file-name="$dll")"
    [ -f "$path" ] || path="$(x86_64-w64-mingw32-gcc-posix -print-file-name="$dll")"
    [ -f "$path" ] || { echo "dotnet-pack: $dll, imported by lgdriver.dll, not found" >&2; exit 1; }
    # What the DLL itself imports comes along too (libstdc++ loads libgcc_s and libwinpthread).
    cp "$path" "$work/win-x64/"
  done
  for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
    if [ -f "$work/win-x64/libstdc++-6.dll" ] && [ ! -f "$work/win-x64/$dll" ]; then
      path="$(x86_64-w64-mingw32-g++-posix -print-file-name="$dll")"
      [ -f "$path" ] && cp "$path" "$work/win-x64/"
    fi
  done
  # As the Windows zip has them: lgdriver.dll without symbols, the runtime DLLs without debug
  # sections (libstdc++ shrinks from 23 to 4 MB).
  x86_64-w64-mingw32-strip "$work/win-x64/lgdriver.dll"
  for dll in "$work"/win-x64/lib*.dll; do x86_64-w64-mingw32-strip --strip-debug "$dll"; done
fi

# The release notes: this version's section of the CHANGELOG.
version="$(sed -n 's/^project(lgdriver VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
awk -v v="## $version" 'index($0, v) == 1 { on = 1; next } on && /^## / { exit } on' \
  CHANGELOG.md >"$work/release-notes.md"

rm -f "$out/Lgdriver.$version.nupkg"
dotnet pack bindings/dotnet/Lgdriver/Lgdriver.csproj -c Release -nologo -v:q --disable-build-servers \
  --artifacts-path "$work/artifacts" -o "$out" -p:ContinuousIntegrationBuild=true \
  -p:LgdriverNativeWin64="$work/win-x64" -p:LgdriverNativeLinux64="$linux" \
  -p:LgdriverReleaseNotesFile="$work/release-notes.md" \
  -p:RepositoryCommit="$(git rev-parse HEAD 2>/dev/null || true)" \
  ${LG_REPOSITORY_URL:+-p:LgdriverRepositoryUrl="$LG_REPOSITORY_URL"} >&2
package="$out/Lgdriver.$version.nupkg"

listing="$(unzip -Z1 "$package")"
for entry in lib/netstandard2.0/Lgdriver.dll lib/netstandard2.0/Lgdriver.xml lib/net8.0/Lgdriver.dll \
  lib/net8.0/Lgdriver.xml runtimes/win-x64/native/lgdriver.dll \
  runtimes/linux-x64/native/liblgdriver.so README.md; do
  grep -qxF "$entry" <<<"$listing" || { echo "dotnet-pack: $entry missing from $package" >&2; exit 1; }
done
echo "$package"
