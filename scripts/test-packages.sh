#!/usr/bin/env bash
# Tests the packages of dist/ (scripts/package.sh) as a distribution and a user would meet them:
#   the .deb files: lintian (no error, no warning; the info tags are shown), then each one's
#     control data (its own synopsis, computed Depends, the library's shlibs and ldconfig
#     trigger, no maintainer script calling ldconfig), the flags Debian hardens with, and its
#     files: exactly the expected ones, with the copyright file and changelog in its doc folder.
#     Then they are installed with apt into a clean Debian root (debootstrap, cached in
#     ~/.cache/lgdriver/; LG_DEBIAN_ROOT_CACHE moves it): liblgdriver-dev alone first, with which
#     a C and a C++ host build with pkg-config and run; then the tools and the binding, where
#     ldconfig knows the library, `man lgctl` and `man lgsim` show pages naming every option their
#     --help names, lgctl runs, and the system's python3 imports the binding with no variable
#     set; then everything is purged and nothing of it remains. Without root the packages are
#     unpacked with dpkg-deb -x instead, and only lgctl runs from them.
#   the zip: unpacked into a fresh folder; under wine, in a fresh prefix and with an empty
#     WINEPATH, lgctl.exe --version runs and lgctl.exe -p COM5 info reads lgsim through a COM
#     port; its manual page names every option lgctl.exe --help names; the paths of the cl command
#     of examples/c exist; and examples/c, configured with CMake for mingw-w64 from the unpacked
#     folder, builds and its host runs against lgsim.
# Usage: scripts/test-packages.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
dist="$root/dist"
work="$root/build/package-test"
version="$(sed -n 's/^project(lgdriver VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
major="${version%%.*}"
lib_deb="$dist/liblgdriver0_${version}_amd64.deb"
dev_deb="$dist/liblgdriver-dev_${version}_amd64.deb"
tools_deb="$dist/lgdriver-tools_${version}_amd64.deb"
python_deb="$dist/python3-lgdriver_${version}_all.deb"
zip="$dist/lgdriver-${version}-win64.zip"
debs=("$lib_deb" "$dev_deb" "$tools_deb" "$python_deb")
start=$SECONDS

fail() {
  echo "test-packages: $*" >&2
  exit 1
}
# The wheels always; the NuGet package where the .NET SDK made it.
others=("$dist/lgdriver-${version}-py3-none-manylinux_"*"_x86_64.whl"
  "$dist/lgdriver-${version}-py3-none-win_amd64.whl")
command -v dotnet >/dev/null 2>&1 && others+=("$dist/Lgdriver.${version}.nupkg")
for f in "${debs[@]}" "$zip" "${others[@]}"; do
  [ -f "$f" ] || fail "no $f (run scripts/package.sh)"
done
(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match"
for f in "${debs[@]}" "$zip" "${others[@]}"; do
  grep -q " $(basename "$f")\$" "$dist/SHA256SUMS" || fail "SHA256SUMS lacks $(basename "$f")"
done

scripts/ensure-deps.sh debootstrap lintian man-db wine wine64 socat g++-mingw-w64-x86-64-posix unzip
rm -rf "$work"
mkdir -p "$work"

# --- lintian ---------------------------------------------------------------------------------
# Info tags may stay: the .comment sections (CPack strips as plain `strip` does), a shlibs file
# instead of a symbols file, and the library's Spanish device texts taken for misspellings.
lintian_out="$(lintian --fail-on error,warning --display-info "${debs[@]}" 2>&1)" ||
  { echo "$lintian_out" >&2; fail "lintian reports errors or warnings"; }
echo "test-packages: lintian: no error, no warning; info:"
grep '^I: ' <<<"$lintian_out" | sed 's/^/  /' || true

# --- control data ----------------------------------------------------------------------------
field() { dpkg-deb --field "$1" "$2"; }
control_files() { dpkg-deb --ctrl-tarfile "$1" | tar -t | sed 's|^\./||' | grep -v '^$' | sort | xargs; }
synopses=()
for deb in "${debs[@]}"; do
  name="$(basename "$deb")"
  package="${name%%_*}"
  [ "$(field "$deb" Package)" = "$package" ] || fail "$name: Package is $(field "$deb" Package)"
  [ "$(field "$deb" Version)" = "$version" ] || fail "$name: Version is $(field "$deb" Version)"
  [ "$(field "$deb" Source)" = lgdriver ] || fail "$name: Source is not lgdriver"
  description="$(field "$deb" Description)"
  synopses+=("$(head -n 1 <<<"$description")")
  [ "$(wc -l <<<"$description")" -ge 3 ] || fail "$name: no extended description"
  awk 'length > 80 { exit 1 }' <<<"$description" || fail "$name: a description line over 80"
  ! grep -q ldconfig < <(dpkg-deb --ctrl-tarfile "$deb" | tar -xO --wildcards './post*' './pre*' \
    2>/dev/null) || fail "$name: a maintainer script calls ldconfig"
done
[ "$(printf '%s\n' "${synopses[@]}" | sort -u | wc -l)" = "${#debs[@]}" ] ||
  fail "two packages share a synopsis: ${synopses[*]}"

[ "$(field "$lib_deb" Architecture)" = amd64 ] || fail "liblgdriver0 is not amd64"
[ "$(field "$python_deb" Architecture)" = all ] || fail "python3-lgdriver is not all"
lib_depends="$(field "$lib_deb" Depends)"
for dep in libc6 libstdc++6 libmbedcrypto7; do
  grep -q "\b$dep\b" <<<"$lib_depends" || fail "liblgdriver0 Depends lacks $dep: $lib_depends"
done
same="liblgdriver0 (= $version)"
for deb in "$dev_deb" "$tools_deb" "$python_deb"; do
  grep -qF "$same" <<<"$(field "$deb" Depends)" ||
    fail "$(basename "$deb") does not depend on $same: $(field "$deb" Depends)"
done
grep -q '\bpython3\b' <<<"$(field "$python_deb" Depends)" || fail "python3-lgdriver: no python3"
[ "$(control_files "$lib_deb")" = "control md5sums shlibs triggers" ] ||
  fail "liblgdriver0's control files: $(control_files "$lib_deb")"
[ "$(dpkg-deb --ctrl-tarfile "$lib_deb" | tar -xO ./triggers)" = "activate-noawait ldconfig" ] ||
  fail "liblgdriver0's trigger is not activate-noawait ldconfig"
[ "$(dpkg-deb --ctrl-tarfile "$lib_deb" | tar -xO ./shlibs)" = \
  "liblgdriver $major liblgdriver0 (>= $version)" ] || fail "liblgdriver0's shlibs"
echo "test-packages: control data: own synopses, Depends: $lib_depends"

# --- files -----------------------------------------------------------------------------------
# Each package's files, as extended regular expressions; each must match some file, and every
# file must match one of its package's.
libdir=usr/lib/x86_64-linux-gnu
doc() { echo "usr/share/doc/$1/copyright" "usr/share/doc/$1/changelog\.gz"; }
declare -A wanted=(
  [liblgdriver0]="$(doc liblgdriver0) $libdir/liblgdriver\.so\.$major $libdir/liblgdriver\.so\.${version//./\\.}"
  [liblgdriver-dev]="$(doc liblgdriver-dev) usr/share/doc/liblgdriver-dev/(README|CHANGELOG)\.md
    usr/share/doc/liblgdriver-dev/docs/.+\.md
    $libdir/liblgdriver\.so usr/include/lgdriver/lgdriver\.h usr/include/lgdriver/lgdriver_c\.h
    usr/include/lgdriver/commands/CMD_LG_ADS\.h usr/include/lgdriver/.+\.h
    $libdir/cmake/lgdriver/lgdriverConfig\.cmake $libdir/cmake/lgdriver/lgdriver.+\.cmake
    $libdir/pkgconfig/lgdriver\.pc"
  [lgdriver-tools]="$(doc lgdriver-tools) usr/share/doc/lgdriver-tools/(README|CHANGELOG)\.md
    usr/share/doc/lgdriver-tools/docs/.+\.md
    usr/bin/lgctl usr/bin/lgsim usr/share/man/man1/lgctl\.1\.gz usr/share/man/man1/lgsim\.1\.gz"
  [python3-lgdriver]="$(doc python3-lgdriver) usr/lib/python3/dist-packages/lgdriver/__init__\.py
    usr/lib/python3/dist-packages/lgdriver/.+\.py usr/lib/python3/dist-packages/lgdriver/py\.typed"
)
for deb in "${debs[@]}"; do
  package="$(field "$deb" Package)"
  files="$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||')"
  read -r -a patterns <<<"$(echo ${wanted[$package]})"
  for p in "${patterns[@]}"; do
    grep -qxE "$p" <<<"$files" || fail "$package lacks $p"
  done
  while read -r f; do
    matched=0
    for p in "${patterns[@]}"; do grep -qxE "$p" <<<"$f" && { matched=1; break; }; done
    [ "$matched" = 1 ] || fail "$package holds $f, which belongs to no package"
  done <<<"$files"
done
echo "test-packages: each .deb holds its files and no other's, with its copyright and changelog"

# --- hardening -------------------------------------------------------------------------------
tree="$work/deb-tree"
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$tree"; done
for f in usr/bin/lgctl usr/bin/lgsim "$libdir/liblgdriver.so.$version"; do
  elf="$tree/$f"
  grep -q 'BIND_NOW' <<<"$(readelf -dW "$elf")" || fail "$f: not linked with -z now (bindnow)"
  grep -q 'GNU_RELRO' <<<"$(readelf -lW "$elf")" || fail "$f: no RELRO"
  syms="$(readelf --dyn-syms -W "$elf")"
  grep -q '__stack_chk_fail' <<<"$syms" || fail "$f: no stack protector"
  grep -qE '__[a-z]+_chk\b' <<<"$(grep -v __stack_chk_fail <<<"$syms")" || fail "$f: not fortified"
  case "$f" in
    usr/bin/*) grep -q 'Position-Independent Executable' <<<"$(readelf -hW "$elf")" ||
      fail "$f: not PIE" ;;
  esac
done
echo "test-packages: lgctl, lgsim and the library are built with bindnow, relro, the stack" \
  "protector and fortify; the programs are PIE"

# --- installed in a clean Debian root --------------------------------------------------------
host_c="$root/examples/host_example.c"
host_cpp="$root/examples/host_example.cpp"
if [ "$(id -u)" -eq 0 ] && command -v debootstrap >/dev/null 2>&1 && command -v chroot >/dev/null; then
  # The root's packages are part of the cache's name, so a cache made for fewer is not reused.
  include=gcc,g++,libc6-dev,pkg-config,python3,man-db
  cache="${LG_DEBIAN_ROOT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lgdriver/debian-root-${include//,/-}.tar.gz}"
  if [ ! -f "$cache" ]; then
    # The machine's own Debian mirror and release, as apt knows them.
    mirror="$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*debian\)[[:space:]]*$/\1/p' \
      /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)"
    [ -n "$mirror" ] || mirror="$(awk '$1=="deb" && $2 ~ /debian$/ {print $2; exit}' \
      /etc/apt/sources.list 2>/dev/null)"
    suite="$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")"
    [ -n "$mirror" ] || fail "no Debian mirror in the apt sources"
    echo "test-packages: making a clean $suite root (debootstrap, some minutes; cached after)"
    fresh="$work/debootstrap"
    debootstrap --variant=minbase --include="$include" \
      "$suite" "$fresh" "$mirror" >"$work/debootstrap.log" 2>&1 ||
      { tail -n 20 "$work/debootstrap.log" >&2; fail "debootstrap failed"; }
    mkdir -p "$(dirname "$cache")"
    tar -C "$fresh" -czf "$cache.part" . && mv "$cache.part" "$cache"
    rm -rf "$fresh"
  fi
  chroot_dir="$work/root"
  mkdir -p "$chroot_dir"
  tar -C "$chroot_dir" -xzf "$cache"
  cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf"
  cp "${debs[@]}" "$host_c" "$host_cpp" "$chroot_dir/tmp/"
  in_root() { chroot "$chroot_dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LANG=C.UTF-8 "$@"; }
  apt_install() {
    in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >"$work/apt.log" 2>&1 ||
      { cat "$work/apt.log" >&2; fail "apt-get install $*"; }
  }
  in_root apt-get update -qq >/dev/null

  # A host's build with the development package alone (it brings the library, nothing else).
  apt_install "/tmp/$(basename "$dev_deb")" "/tmp/$(basename "$lib_deb")"
  [ ! -e "$chroot_dir/usr/bin/lgctl" ] || fail "liblgdriver-dev brought lgctl"
  # (grep reads a captured output: with pipefail, grep -q ending a pipe early fails the writer)
  grep -q "liblgdriver.so.$major " <<<"$(in_root ldconfig -p)" || fail "ldconfig does not know the library"
  # Hosts built against the installed files only, as a Makefile would build them.
  in_root sh -c 'gcc -std=c99 -Wall -Werror /tmp/host_example.c $(pkg-config --cflags --libs lgdriver) -o /tmp/host_c &&
                 g++ -std=c++17 -Wall -Werror /tmp/host_example.cpp $(pkg-config --cflags --libs lgdriver) -o /tmp/host_cpp' ||
    fail "a host does not build with pkg-config against liblgdriver-dev"
  for host in host_c host_cpp; do
    status=0
    err="$(in_root "/tmp/$host" /dev/no-such-port 2>&1 >/dev/null)" || status=$?
    [ "$status" = 2 ] && grep -q "Error open port command" <<<"$err" ||
      fail "$host without a device: exit $status, $err"
  done
  echo "test-packages: with liblgdriver-dev alone, a C and a C++ host build with pkg-config and run"

  apt_install "/tmp/$(basename "$tools_deb")" "/tmp/$(basename "$python_deb")"
  out="$(in_root lgctl --version)"
  [ "$out" = "lgctl $version" ] || fail "lgctl --version says \"$out\""
  grep -q "Comando finalizado exitosamente" <<<"$(in_root lgctl codes 9000)" || fail "lgctl codes 9000"
  # The pages as man shows them name every option that the program's --help names.
  for tool in lgctl lgsim; do
    page="$(in_root env MANWIDTH=100 man "$tool" 2>&1)" || fail "man $tool: $page"
    grep -q "^NAME" <<<"$page" || fail "man $tool shows no page: $page"
    for option in $(in_root "$tool" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
      grep -qF -- "$option" <<<"$page" || fail "man $tool does not name $option"
    done
  done
  out="$(in_root python3 -c 'import lgdriver; print(lgdriver.result_text(0x9000, 2))')"
  [ "$out" = "Comando finalizado exitosamente" ] || fail "the Python binding: $out"
  echo "test-packages: with the tools and the binding, man lgctl and man lgsim name every option" \
    "of --help, lgctl runs, python3 imports the binding"

  installed="$(in_root dpkg -L liblgdriver0 liblgdriver-dev lgdriver-tools python3-lgdriver |
    grep -v '^/\.$')"
  in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq liblgdriver0 liblgdriver-dev \
    lgdriver-tools python3-lgdriver >"$work/purge.log" 2>&1 ||
    { cat "$work/purge.log" >&2; fail "apt-get purge"; }
  ! grep -i 'warning\|not empty' "$work/purge.log" || fail "the removal warned"
  while read -r f; do
    # Shared folders such as /usr/bin stay; the packages' own go.
    [ -d "$chroot_dir$f" ] && [[ "$f" != *lgdriver* ]] && continue
    [ ! -e "$chroot_dir$f" ] || fail "$f is left after the purge"
  done <<<"$installed"
  [ ! -e "$chroot_dir/usr/lib/python3/dist-packages/lgdriver" ] || fail "the binding's folder is left"
  ! grep -q liblgdriver <<<"$(in_root ldconfig -p)" || fail "ldconfig still knows the library"
  echo "test-packages: purged cleanly: no file left, ldconfig forgot the library"
  rm -rf "$chroot_dir"
else
  out="$(LD_LIBRARY_PATH="$tree/$libdir" "$tree/usr/bin/lgctl" --version)"
  [ "$out" = "lgctl $version" ] || fail "lgctl --version says \"$out\""
  echo "test-packages: not root: the .deb files unpacked with dpkg-deb -x; lgctl --version runs"
fi

# --- the zip under wine ----------------------------------------------------------------------
unpacked="$work/zip"
mkdir -p "$unpacked"
(cd "$unpacked" && cmake -E tar xf "$zip")
top="$unpacked/lgdriver-${version}-win64"
[ "$(ls "$unpacked")" = "lgdriver-${version}-win64" ] || fail "the zip unpacks to $(ls "$unpacked")"
for f in bin/lgdriver.dll bin/lgctl.exe bin/libstdc++-6.dll bin/libgcc_s_seh-1.dll \
  bin/libwinpthread-1.dll include/lgdriver/lgdriver.h include/lgdriver/lgdriver_c.h \
  lib/liblgdriver.dll.a lib/lgdriver.def lib/lgdriver.lib README.md CHANGELOG.md LICENSE \
  man/lgctl.txt examples/c/host_example.c examples/c/CMakeLists.txt examples/c/README.txt \
  docs/install.md; do
  [ -f "$top/$f" ] || fail "the zip lacks $f"
done
cmp -s "$top/LICENSE" LICENSE || fail "the zip's LICENSE is not the project's"
# .NET hosts take the NuGet package: the sources alone build without their version or native
# library.
[ ! -e "$top/bindings" ] || fail "the zip carries the C# sources beside the NuGet package"
# The wheel and the NuGet package in the zip are the ones in dist/, byte for byte, and so are
# the assemblies beside the package.
for whl in "$dist"/lgdriver-*-win_amd64.whl; do
  [ -f "$whl" ] || continue
  cmp -s "$whl" "$top/python/$(basename "$whl")" || fail "the zip's python/ lacks $(basename "$whl")"
  echo "test-packages: the zip's python/ holds $(basename "$whl") as in dist/"
done
for nupkg in "$dist"/Lgdriver.*.nupkg; do
  [ -f "$nupkg" ] || continue
  cmp -s "$nupkg" "$top/dotnet/$(basename "$nupkg")" ||
    fail "the zip's dotnet/ lacks $(basename "$nupkg")"
  for framework in netstandard2.0 net8.0; do
    for f in Lgdriver.dll Lgdriver.xml; do
      unzip -p "$nupkg" "lib/$framework/$f" | cmp -s - "$top/dotnet/lib/$framework/$f" ||
        fail "the zip's dotnet/lib/$framework/$f is not the package's"
    done
  done
  echo "test-packages: the zip's dotnet/ holds $(basename "$nupkg") and its assemblies as in dist/"
done
# The cl command names paths from the unpacked folder: each must be there.
cl_line="$(grep -E '^ *cl ' "$top/examples/c/README.txt")" || fail "no cl command in examples/c"
for word in $cl_line; do
  word="${word//\\//}"
  case "$word" in
    /I*) [ -d "$top/${word#/I}" ] || fail "cl: no folder ${word#/I} in the zip" ;;
    /Fe*) [ -d "$top/$(dirname "${word#/Fe}")" ] || fail "cl: no folder for ${word#/Fe}" ;;
    /*|cl) ;;
    *) [ -f "$top/$word" ] || fail "cl: no file $word in the zip" ;;
  esac
done

export WINEPREFIX="$work/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPATH=""
pids=()
cleanup() {
  wineserver -k 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
wine64() { if command -v wine >/dev/null 2>&1; then wine "$@"; else /usr/lib/wine/wine64 "$@"; fi; }
wine64 wineboot --init >/dev/null 2>&1
out="$(wine64 "$top/bin/lgctl.exe" --version | tr -d '\r')"
[ "$out" = "lgctl $version" ] || fail "lgctl.exe --version says \"$out\""
for option in $(wine64 "$top/bin/lgctl.exe" --help | tr -d '\r' | grep -oE -- '--[a-z][a-z-]*' |
  sort -u); do
  grep -qF -- "$option" "$top/man/lgctl.txt" || fail "man/lgctl.txt does not name $option"
done

lgsim="$root/build/package-deb/tools/lgsim/lgsim"
[ -x "$lgsim" ] || fail "no lgsim in build/package-deb"
rm -f "$WINEPREFIX/dosdevices/com5"
"$lgsim" --link "$WINEPREFIX/dosdevices/com5" --id 5A1B2C3D4E5F6071 >"$work/lgsim.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -e "$WINEPREFIX/dosdevices/com5" ] && break; sleep 0.1; done
out="$(wine64 "$top/bin/lgctl.exe" -p COM5 info | tr -d '\r')" || fail "lgctl.exe -p COM5 info: $out"
grep -qi 5A1B2C3D4E5F6071 <<<"$out" || fail "lgctl.exe -p COM5 info did not show lgsim: $out"
echo "test-packages: the zip runs where it is unpacked: lgctl.exe --version, and -p COM5 info" \
  "against lgsim, with an empty WINEPATH; its manual page names every option of --help"

# The zip's C example, as a mingw-w64 user builds it: configured from the unpacked folder.
example_build="$work/example-c"
cmake -S "$top/examples/c" -B "$example_build" --toolchain "$root/cmake/toolchain-mingw64.cmake" \
  >"$work/example-c.log" 2>&1 && cmake --build "$example_build" >>"$work/example-c.log" 2>&1 ||
  { cat "$work/example-c.log" >&2; fail "the zip's examples/c does not build"; }
status=0
out="$(wine64 "$example_build/host_example.exe" COM5 2>&1 | tr -d '\r')" || status=$?
[ "$status" = 0 ] && grep -q "^host: " <<<"$out" ||
  fail "the zip's C example against lgsim: exit $status, $out"
echo "test-packages: the zip's examples/c builds with CMake for mingw-w64 from the unpacked" \
  "folder, and runs against lgsim"
echo "test-packages: done in $((SECONDS - start)) s"
