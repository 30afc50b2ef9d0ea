#!/usr/bin/env bash
# Tests the packages of dist/ (scripts/package.sh) as a distribution and a user would meet them:
#   the .deb files: lintian (no error, no warning; the info tags are shown), then each one's
#     control data (its own synopsis, computed Depends, the library's shlibs and ldconfig
#     trigger, no maintainer script calling ldconfig), the flags Debian hardens with, and its
#     files: exactly the expected ones, with the copyright file and changelog in its doc folder,
#     the C and C++ example hosts in liblgdriver-dev's, the binding's README in python3-lgdriver's.
#     Then they are installed with apt into a clean Debian root (debootstrap, cached in
#     ~/.cache/lgdriver/; LG_DEBIAN_ROOT_CACHE moves it): liblgdriver-dev alone first, whose
#     pkg-config file gives a plain prefix (/usr, no -I of a path climbing out of pkgconfig), and
#     whose example hosts build as a Makefile builds them (pkg-config) and with CMake
#     (find_package) from /usr/share/doc/liblgdriver-dev/examples; then the tools and the binding,
#     where ldconfig knows the library, `man lgctl` and `man lgsim` pass
#     scripts/check-man-pages.sh (every command and option of --help, EXAMPLES, ENVIRONMENT...),
#     lgctl runs, and the system's python3 imports the binding with no variable set. Then the
#     first runs the guides show a newcomer, with installed files only: `lgsim --link /tmp/lg &`
#     and `lgctl -p /tmp/lg info` (install.md), the C example host and the Python example
#     against it, and support's path: a host run with LGDRIVER_TRACE_FILE, then
#     `lgctl trace` on the file it wrote. Then everything is purged and nothing of it remains.
#     Without root the packages are unpacked with dpkg-deb -x instead, and only lgctl runs from
#     them.
#   the zip: unpacked into a fresh folder; under wine, in a fresh prefix and with an empty
#     WINEPATH, lgctl.exe --version runs and lgctl.exe -p COM5 info reads lgsim (the tools
#     package's) through a COM port; its manual page names every option lgctl.exe --help names;
#     the paths of the cl command of examples/c exist; and examples/c, configured with CMake for
#     mingw-w64 from the unpacked folder, builds and its host runs against lgsim.
#   the NuGet package, where there is one: its win-x64 DLLs are the zip's bin/ files byte for
#     byte (the Windows wheel's are checked so too), and its release notes are this version's
#     section of CHANGELOG.md.
# Usage: scripts/test-packages.sh   (LG_DIST=DIR: the packages of DIR instead of dist/;
# LG_PACKAGE_BUILD=DIR: works in DIR/package-test instead of build/package-test)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
dist="$(cd "${LG_DIST:-$root/dist}" && pwd)"
work="${LG_PACKAGE_BUILD:-$root/build}/package-test"
mkdir -p "$work"
work="$(cd "$work" && pwd)"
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
# The clean root's lgsim serves a pseudo-terminal that the root sees through /dev/pts bound into
# it: the bind mounts live in a mount namespace of this script's own and end with it.
if [ "$(id -u)" -eq 0 ] && [ -z "${LG_PACKAGES_NAMESPACE:-}" ]; then
  LG_PACKAGES_NAMESPACE=1 exec unshare --mount --propagation private -- \
    "$root/scripts/$(basename "$0")" "$@"
fi
rm -rf "$work"
mkdir -p "$work"
pids=()
cleanup() {
  { command -v wineserver >/dev/null && WINEPREFIX="$work/wineprefix" wineserver -k; } 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  return 0
}
trap cleanup EXIT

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
    usr/share/doc/liblgdriver-dev/examples/host_example\.c
    usr/share/doc/liblgdriver-dev/examples/host_example\.cpp
    usr/share/doc/liblgdriver-dev/examples/CMakeLists\.txt
    $libdir/liblgdriver\.so usr/include/lgdriver/lgdriver\.h usr/include/lgdriver/lgdriver_c\.h
    usr/include/lgdriver/commands/CMD_LG_ADS\.h usr/include/lgdriver/.+\.h
    $libdir/cmake/lgdriver/lgdriverConfig\.cmake $libdir/cmake/lgdriver/lgdriver.+\.cmake
    $libdir/pkgconfig/lgdriver\.pc"
  [lgdriver-tools]="$(doc lgdriver-tools) usr/share/doc/lgdriver-tools/(README|CHANGELOG)\.md
    usr/share/doc/lgdriver-tools/docs/.+\.md
    usr/bin/lgctl usr/bin/lgsim usr/share/man/man1/lgctl\.1\.gz usr/share/man/man1/lgsim\.1\.gz"
  [python3-lgdriver]="$(doc python3-lgdriver) usr/share/doc/python3-lgdriver/README\.md
    usr/lib/python3/dist-packages/lgdriver/__init__\.py
    usr/lib/python3/dist-packages/lgdriver/.+\.py usr/lib/python3/dist-packages/lgdriver/py\.typed"
)
for deb in "${debs[@]}"; do
  package="$(field "$deb" Package)"
  mkdir -p "$work/deb-files/$package"
  dpkg-deb -x "$deb" "$work/deb-files/$package"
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
cmp -s "$work/deb-files/python3-lgdriver/usr/share/doc/python3-lgdriver/README.md" \
  bindings/python/README.md || fail "python3-lgdriver's README.md is not bindings/python/README.md"
for f in host_example.c host_example.cpp CMakeLists.txt; do
  cmp -s "$work/deb-files/liblgdriver-dev/usr/share/doc/liblgdriver-dev/examples/$f" "examples/$f" ||
    fail "liblgdriver-dev's examples/$f is not examples/$f"
done
echo "test-packages: each .deb holds its files and no other's, with its copyright and changelog;" \
  "the example hosts in liblgdriver-dev, the binding's README in python3-lgdriver"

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
lib_tree="$work/deb-files/liblgdriver0"
tools_tree="$work/deb-files/lgdriver-tools"
if [ "$(id -u)" -eq 0 ] && command -v debootstrap >/dev/null 2>&1 && command -v chroot >/dev/null; then
  # The root's packages are part of the cache's name, so a cache made for fewer is not reused.
  # cmake and make: the example hosts' CMakeLists.txt, as a host's project builds it.
  include=gcc,g++,libc6-dev,make,cmake,pkg-config,python3,man-db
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
  cp "${debs[@]}" scripts/check-man-pages.sh "$chroot_dir/tmp/"
  # lgsim's pseudo-terminals, seen from the root.
  mount --bind /dev/pts "$chroot_dir/dev/pts"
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
  # The pkg-config file names its prefix: the include folder is /usr/include, which pkg-config
  # leaves out as the system's, and nothing climbs out of the pkgconfig folder.
  [ "$(in_root pkg-config --variable=prefix lgdriver)" = /usr ] ||
    fail "lgdriver.pc's prefix is $(in_root pkg-config --variable=prefix lgdriver)"
  out="$(in_root env PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1 \
    pkg-config --cflags --libs lgdriver | xargs)"
  [ "$out" = "-I/usr/include -L/usr/lib/x86_64-linux-gnu -llgdriver" ] ||
    fail "pkg-config --cflags --libs lgdriver with the system's folders says: $out"
  out="$(in_root pkg-config --cflags --libs lgdriver | xargs)"
  [ "$out" = "-llgdriver" ] || fail "pkg-config --cflags --libs lgdriver says: $out"
  # The example hosts the package carries, built against the installed files only: as a
  # Makefile builds them (pkg-config), and with their CMakeLists.txt (find_package).
  examples=/usr/share/doc/liblgdriver-dev/examples
  in_root sh -c "gcc -std=c99 -Wall -Werror $examples/host_example.c \$(pkg-config --cflags --libs lgdriver) -o /tmp/host_c &&
                 g++ -std=c++17 -Wall -Werror $examples/host_example.cpp \$(pkg-config --cflags --libs lgdriver) -o /tmp/host_cpp" ||
    fail "the example hosts do not build with pkg-config against liblgdriver-dev"
  in_root sh -c "cmake -S $examples -B /tmp/examples-build && cmake --build /tmp/examples-build" \
    >"$work/examples-cmake.log" 2>&1 ||
    { cat "$work/examples-cmake.log" >&2; fail "the example hosts do not build with CMake from $examples"; }
  for host in /tmp/host_c /tmp/host_cpp /tmp/examples-build/lg_host_example \
    /tmp/examples-build/lg_host_example_c; do
    status=0
    err="$(in_root "$host" /dev/no-such-port 2>&1 >/dev/null)" || status=$?
    [ "$status" = 2 ] && grep -q "Error open port command" <<<"$err" ||
      fail "$host without a device: exit $status, $err"
  done
  echo "test-packages: with liblgdriver-dev alone, pkg-config says -llgdriver (prefix /usr), and" \
    "the C and C++ example hosts of $examples build with pkg-config and with CMake, and run"

  apt_install "/tmp/$(basename "$tools_deb")" "/tmp/$(basename "$python_deb")"
  out="$(in_root lgctl --version)"
  [ "$out" = "lgctl $version" ] || fail "lgctl --version says \"$out\""
  grep -q "Comando finalizado exitosamente" <<<"$(in_root lgctl codes 9000)" || fail "lgctl codes 9000"
  # The pages as man shows them: their sections, and every command and option of --help.
  out="$(in_root bash /tmp/check-man-pages.sh 2>&1)" || fail "the installed manual pages: $out"
  sed 's/^/  /' <<<"$out"
  out="$(in_root python3 -c 'import lgdriver; print(lgdriver.result_text(0x9000, 2))')"
  [ "$out" = "Comando finalizado exitosamente" ] || fail "the Python binding: $out"
  echo "test-packages: with the tools and the binding, man lgctl and man lgsim pass" \
    "check-man-pages.sh, lgctl runs, python3 imports the binding"

  # A newcomer's first runs, as the guides write them, from the installed files alone.
  # install.md: lgsim from lgdriver-tools on a link, lgctl reading it.
  # (chroot itself, not the function in_root, so that $! is lgsim's own process)
  chroot "$chroot_dir" /usr/bin/env -i PATH=/usr/bin:/bin lgsim --link /tmp/lg \
    >"$work/lgsim-root.log" 2>&1 &
  sim=$!
  pids+=("$sim")
  for _ in $(seq 500); do [ -L "$chroot_dir/tmp/lg" ] && break; sleep 0.01; done
  [ -L "$chroot_dir/tmp/lg" ] || { cat "$work/lgsim-root.log" >&2; fail "lgsim --link /tmp/lg &: no link"; }
  out="$(in_root lgctl -p /tmp/lg info 2>&1)" || fail "lgctl -p /tmp/lg info: $out"
  grep -qx "identifier       4C4753494D000001" <<<"$out" || fail "lgctl -p /tmp/lg info said: $out"
  # The example hosts of liblgdriver-dev (README: a complete host), and the Python one of
  # python3-lgdriver (python.md), against that lgsim.
  for host in /tmp/host_c /tmp/host_cpp; do
    out="$(in_root "$host" /tmp/lg 2>&1)" || fail "$host /tmp/lg: $out"
    grep -q "card powered off" <<<"$out" || fail "$host /tmp/lg said: $out"
  done
  out="$(in_root python3 -m lgdriver.examples.lg_check /tmp/lg 2>&1)" ||
    fail "python3 -m lgdriver.examples.lg_check /tmp/lg: $out"
  grep -qx "card off; all is well" <<<"$out" || fail "lg_check /tmp/lg said: $out"
  # Support (README, "A sales point reports failures"): a host run with LGDRIVER_TRACE_FILE, here
  # lgctl as the README has it, and the C example host; the file read with lgctl trace: the
  # hosts' exchanges, all answered.
  out="$(in_root env LGDRIVER_TRACE_FILE=/tmp/trace.log lgctl -p /tmp/lg info 2>&1)" ||
    fail "LGDRIVER_TRACE_FILE=/tmp/trace.log lgctl -p /tmp/lg info: $out"
  out="$(in_root env LGDRIVER_TRACE_FILE=/tmp/trace.log /tmp/host_c /tmp/lg 2>&1)" ||
    fail "LGDRIVER_TRACE_FILE=/tmp/trace.log host_c /tmp/lg: $out"
  ! grep -q "LG Recibido" <<<"$out" || fail "the host's trace went to standard output, not the file"
  [ "$(stat -c %a "$chroot_dir/tmp/trace.log")" = 600 ] ||
    fail "the trace file is not readable by its owner alone"
  out="$(in_root lgctl trace /tmp/trace.log 2>&1)" || fail "lgctl trace /tmp/trace.log: $out"
  exchanges="$(sed -n 's/^exchanges: //p' <<<"$out")"
  [ -n "$exchanges" ] && [ "$exchanges" -ge 7 ] && grep -qx "  ok  $exchanges" <<<"$out" ||
    fail "lgctl trace of the hosts' file said: $out"
  kill "$sim" && wait "$sim" 2>/dev/null || true
  [ ! -e "$chroot_dir/tmp/lg" ] || fail "lgsim left its link behind"
  echo "test-packages: first runs from the installed packages: lgsim --link /tmp/lg &, lgctl -p" \
    "/tmp/lg info, the C and C++ example hosts and python3 -m lgdriver.examples.lg_check against" \
    "it, and the LGDRIVER_TRACE_FILE of lgctl and of the C host read by lgctl trace" \
    "($exchanges exchanges, all ok)"
  umount "$chroot_dir/dev/pts"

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
  out="$(LD_LIBRARY_PATH="$lib_tree/$libdir" "$tools_tree/usr/bin/lgctl" --version)"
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
  # The Windows wheel's DLLs are the zip's too: build-wheels.sh strips copies of the same files,
  # which, with the commit's time in SOURCE_DATE_EPOCH (package.sh), gives the same bytes.
  for dll in lgdriver.dll libgcc_s_seh-1.dll libstdc++-6.dll libwinpthread-1.dll; do
    unzip -p "$whl" "lgdriver/$dll" | cmp -s - "$top/bin/$dll" ||
      fail "$(basename "$whl")'s $dll is not the zip's bin/$dll"
  done
  echo "test-packages: the zip's python/ holds $(basename "$whl") as in dist/, whose DLLs are" \
    "the zip's bin/ files"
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
wine64() { if command -v wine >/dev/null 2>&1; then wine "$@"; else /usr/lib/wine/wine64 "$@"; fi; }
wine64 wineboot --init >/dev/null 2>&1
out="$(wine64 "$top/bin/lgctl.exe" --version | tr -d '\r')"
[ "$out" = "lgctl $version" ] || fail "lgctl.exe --version says \"$out\""
for option in $(wine64 "$top/bin/lgctl.exe" --help | tr -d '\r' | grep -oE -- '--[a-z][a-z-]*' |
  sort -u); do
  grep -qF -- "$option" "$top/man/lgctl.txt" || fail "man/lgctl.txt does not name $option"
done
for heading in EXAMPLES ENVIRONMENT "EXIT STATUS"; do
  grep -qx "$heading" <(tr -d '\r' <"$top/man/lgctl.txt") || fail "man/lgctl.txt has no $heading"
done

# lgsim of the tools package, as a Linux machine beside the Windows one has it.
rm -f "$WINEPREFIX/dosdevices/com5"
LD_LIBRARY_PATH="$lib_tree/$libdir" "$tools_tree/usr/bin/lgsim" --link "$WINEPREFIX/dosdevices/com5" --id 5A1B2C3D4E5F6071 >"$work/lgsim.log" 2>&1 &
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

# --- the NuGet package ---------------------------------------------------------------------
# Its win-x64 DLLs are the zip's: one optimised build, without symbols, the same bytes.
for nupkg in "$dist"/Lgdriver.*.nupkg; do
  [ -f "$nupkg" ] || continue
  native="$(unzip -Z1 "$nupkg" | sed -n 's|^runtimes/win-x64/native/||p' | sort | xargs)"
  [ "$native" = "lgdriver.dll libgcc_s_seh-1.dll libstdc++-6.dll libwinpthread-1.dll" ] ||
    fail "$(basename "$nupkg")'s runtimes/win-x64/native holds: $native"
  for dll in $native; do
    unzip -p "$nupkg" "runtimes/win-x64/native/$dll" | cmp -s - "$top/bin/$dll" ||
      fail "$(basename "$nupkg")'s $dll is not the zip's bin/$dll" \
        "($(unzip -p "$nupkg" "runtimes/win-x64/native/$dll" | wc -c) B against" \
        "$(wc -c <"$top/bin/$dll") B)"
  done
  ! x86_64-w64-mingw32-objdump -h "$top/bin/lgdriver.dll" | grep -q '\.debug_' ||
    fail "the zip's lgdriver.dll has debug sections"
  # The release notes: this version's section of the CHANGELOG, from its heading to the next.
  awk -v v="## $version" 'index($0, v) == 1 { on = 1; next } on && /^## / { exit } on' \
    CHANGELOG.md >"$work/release-notes.md"
  unzip -p "$nupkg" Lgdriver.nuspec >"$work/Lgdriver.nuspec"
  python3 - "$work/Lgdriver.nuspec" "$work/release-notes.md" <<'PY' ||
import sys
import xml.etree.ElementTree as ET

ns = {"n": "http://schemas.microsoft.com/packaging/2013/05/nuspec.xsd"}
notes = ET.parse(sys.argv[1]).getroot().find("n:metadata/n:releaseNotes", ns)
want = open(sys.argv[2], encoding="utf-8").read()
got = notes.text if notes is not None and notes.text else ""
if got.strip() != want.strip():
    sys.exit(f"release notes of {len(got)} characters, not the section of {len(want.strip())}")
PY
    fail "$(basename "$nupkg")'s release notes are not the $version section of CHANGELOG.md"
  echo "test-packages: $(basename "$nupkg") carries the zip's DLLs byte for byte ($native; the" \
    "DLL $(wc -c <"$top/bin/lgdriver.dll") B, without symbols), and the $version section of" \
    "CHANGELOG.md as its release notes"
done
echo "test-packages: done in $((SECONDS - start)) s"
