#!/usr/bin/env bash
# Runs a program built for Windows x86-64 under wine: wine64 in the project's prefix (see
# scripts/mingw-deps-dir.sh; WINEPREFIX overrides it), quiet, and with the cross compiler's
# C++ runtime DLLs on WINEPATH. The toolchain file makes it CMake's emulator, so ctest and test
# discovery run the cross-built programs through it. Usage: scripts/wine-run.sh PROGRAM [ARGS...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

export WINEPREFIX="${WINEPREFIX:-$("$here/mingw-deps-dir.sh")/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No offer to install wine's .NET and HTML engines when a prefix is created.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"

# The folders of libstdc++-6.dll, libgcc_s_seh-1.dll and libwinpthread-1.dll, as Windows paths
# on the Z: drive that wine maps to /.
runtime=""
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
  file="$(x86_64-w64-mingw32-g++-posix -print-file-name="$dll")"
  [ -f "$file" ] || continue
  dir="$(cd "$(dirname "$file")" && pwd -P)"
  case ";$runtime;" in *";Z:${dir//\//\\};"*) ;; *) runtime="${runtime:+$runtime;}Z:${dir//\//\\}" ;; esac
done
export WINEPATH="${runtime}${WINEPATH:+;$WINEPATH}"

if command -v wine >/dev/null 2>&1; then
  exec wine "$@"
fi
exec /usr/lib/wine/wine64 "$@"
