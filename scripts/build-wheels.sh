#!/usr/bin/env bash
# Builds the Python binding's wheels into OUTDIR, each carrying its native library:
#   lgdriver-<version>-py3-none-manylinux_2_NN_x86_64.whl
#       liblgdriver.so that needs nothing beyond glibc 2.NN (scripts/build-portable-linux.sh;
#       NN is the floor scripts/check-portable-linux.sh measures on it, at most 31)
#   lgdriver-<version>-py3-none-win_amd64.whl
#       lgdriver.dll and the runtime DLLs it loads (libstdc++-6, libgcc_s_seh-1, libwinpthread-1)
# then checks each one's name, tags, metadata and files (nothing else inside: no tests, no
# bytecode, no build files), and that the Linux library exports only the C interface and needs no
# newer glibc than its tag says. Built with Debian's python3-build and setuptools, nothing
# downloaded. The version is project()'s in CMakeLists.txt; the long description is
# bindings/python/README.md.
# Usage: scripts/build-wheels.sh OUTDIR   (prints the wheels' paths last, one a line; as root,
# which the portable Linux library's build needs)
# The Windows DLL comes from scripts/build-win-dll.sh: LG_WIN_BUILD_DIR (default build/mingw64,
# which scripts/test-windows.sh builds) configured however it was, with its tests or without, or
# the library alone where no tree is configured. LG_REPOSITORY_URL, when set, becomes the wheels'
# project URLs (Source, Changelog). Works in build/wheel-work.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
[ $# -eq 1 ] || { echo "usage: scripts/build-wheels.sh OUTDIR" >&2; exit 64; }
out="$(mkdir -p "$1" && cd "$1" && pwd)"
work="$root/build/wheel-work"
python=/usr/bin/python3 # Debian's, which has python3-build; another python3 may come first

scripts/ensure-deps.sh python3-build python3-setuptools python3-wheel g++-mingw-w64-x86-64-posix \
  unzip >&2
version="$(sed -n 's/^project(lgdriver VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
[ -n "$version" ] || { echo "build-wheels: no version in CMakeLists.txt" >&2; exit 1; }
# The same commit makes the same wheels: every date inside is the last commit's.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git rev-parse --git-dir >/dev/null 2>&1; then
  SOURCE_DATE_EPOCH="$(git log -1 --format=%ct)"
  export SOURCE_DATE_EPOCH
fi

# --- the native libraries ----------------------------------------------------------------------
scripts/build-portable-linux.sh >&2
linux_lib="$root/build/portable-linux/liblgdriver.so"
# The tag names the glibc the library needs: pip installs the wheel where glibc is that or newer.
floor="$(scripts/check-portable-linux.sh --floor "$linux_lib")"
linux_platform="manylinux_${floor//./_}_x86_64"

# Built in whatever tree is configured, or the library alone (scripts/build-win-dll.sh).
win="$(scripts/build-win-dll.sh 2>"$root/build/build-win-dll.log")" ||
  { cat "$root/build/build-win-dll.log" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work/win"
cp "$win/bin/lgdriver.dll" "$work/win/"
# The compiler's runtime DLLs that lgdriver.dll imports, and what they import in turn (the
# compiler says where they are).
for dll in $(x86_64-w64-mingw32-objdump -p "$win/bin/lgdriver.dll" |
  sed -n 's/^[[:space:]]*DLL Name: //p' | grep -iE '^(libstdc\+\+|libgcc|libwinpthread)'); do
  path="$(x86_64-w64-mingw32-g++-posix -print-file-name="$dll")"
  [ -f "$path" ] || { echo "build-wheels: $dll, imported by lgdriver.dll, not found" >&2; exit 1; }
  cp "$path" "$work/win/"
done
for dll in $(for f in "$work"/win/lib*.dll; do x86_64-w64-mingw32-objdump -p "$f"; done |
  sed -n 's/^[[:space:]]*DLL Name: //p' | grep -iE '^(libgcc|libwinpthread)' | sort -u); do
  [ -f "$work/win/$dll" ] || cp "$(x86_64-w64-mingw32-g++-posix -print-file-name="$dll")" "$work/win/"
done
# Without debug sections, as the Windows zip has them.
for dll in "$work"/win/*.dll; do x86_64-w64-mingw32-strip --strip-debug "$dll"; done

# --- the wheels --------------------------------------------------------------------------------
# One staged copy of the binding per platform: its package, pyproject.toml, README and LICENSE,
# with the native files beside __init__.py and the version written in.
stage() { # stage PLATFORM NATIVE_FILE...
  local dir="$work/stage-$1"
  shift
  mkdir -p "$dir/lgdriver/examples"
  cp bindings/python/lgdriver/*.py bindings/python/lgdriver/py.typed "$dir/lgdriver/"
  cp bindings/python/lgdriver/examples/*.py "$dir/lgdriver/examples/"
  cp bindings/python/pyproject.toml bindings/python/README.md LICENSE "$dir/"
  cp "$@" "$dir/lgdriver/"
  sed -i "s/^__version__ = \".*\"/__version__ = \"$version\"/" "$dir/lgdriver/__init__.py"
  if [ -n "${LG_REPOSITORY_URL:-}" ]; then
    printf '\n[project.urls]\nSource = "%s"\nChangelog = "%s/blob/main/CHANGELOG.md"\n' \
      "$LG_REPOSITORY_URL" "${LG_REPOSITORY_URL%/}" >>"$dir/pyproject.toml"
  fi
  echo "$dir"
}

wheels=()
# A Linux wheel of an earlier floor would be taken for this one.
rm -f "$out/lgdriver-$version-py3-none-linux_x86_64.whl" \
  "$out/lgdriver-$version-py3-none-manylinux_"*"_x86_64.whl"
for platform in "$linux_platform" win_amd64; do
  if [ "$platform" = "$linux_platform" ]; then
    dir="$(stage "$platform" "$linux_lib")"
  else
    dir="$(stage "$platform" "$work"/win/*.dll)"
  fi
  # A pure package whose platform is given: py3-none-<platform>, the tag of a wheel whose native
  # library is loaded with ctypes rather than linked against one Python.
  (cd "$dir" && PYTHONDONTWRITEBYTECODE=1 "$python" -m build --wheel --no-isolation \
    --outdir "$work/dist-$platform" "-C--build-option=--plat-name=$platform" \
    >"$work/build-$platform.log" 2>&1) ||
    { cat "$work/build-$platform.log" >&2; echo "build-wheels: $platform failed" >&2; exit 1; }
  wheel="lgdriver-$version-py3-none-$platform.whl"
  [ -f "$work/dist-$platform/$wheel" ] ||
    { ls "$work/dist-$platform" >&2; echo "build-wheels: no $wheel" >&2; exit 1; }
  rm -f "$out/$wheel"
  cp "$work/dist-$platform/$wheel" "$out/"
  wheels+=("$out/$wheel")
done

# --- the check ---------------------------------------------------------------------------------
"$python" bindings/python/check_wheel.py "$version" "${wheels[@]}" >&2
printf '%s\n' "${wheels[@]}"
