#!/usr/bin/env bash
# Builds lgdriver.dll and its test programs for Windows x86-64 with mingw-w64 and tests them
# under wine:
#   1. installs what is missing (mingw-w64's x86-64 posix compilers, wine, socat);
#   2. builds mbed TLS and GoogleTest for the target (cached, see scripts/mingw-deps-dir.sh);
#   3. configures and builds the mingw64 preset;
#   4. checks the DLL's exports against tests/windows/expected-exports.txt, that it has no
#      thread-local object with a destructor, that the C host imports nothing of the C++
#      runtime, and links a program against lgdriver.lib (the MSVC import library) with
#      lld-link;
#   5. makes a wine prefix with two COM ports on pseudo-terminals: COM7 echoes every byte (for
#      the serial port's own tests), COM8 is lgsim, run natively;
#   6. runs every test of the preset under wine (ctest; the network ports' tests start their own
#      lgsim and ser2net), the lld-linked program, the C host against its own lgsim on COM9,
#      then lgctl.exe against the simulator, directly and through ser2net.
# Usage: scripts/test-windows.sh   (LG_WIN_BUILD_DIR overrides the build folder)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="${LG_WIN_BUILD_DIR:-$root/build/mingw64}"
jobs="$(nproc)"

# clang, lld and llvm: the MSVC import library (llvm-dlltool) and the check that an MSVC-style
# linker takes it (lld-link).
scripts/ensure-deps.sh g++-mingw-w64-x86-64-posix wine wine64 socat clang lld llvm

scripts/build-mbedtls-mingw.sh
scripts/build-gtest-mingw.sh
cmake --preset mingw64 -B "$build" >/dev/null
cmake --build "$build" -j "$jobs"

scripts/check-dll-exports.sh "$build/bin/lgdriver.dll"

# Nothing thread-local in the DLL has a destructor: libstdc++ runs such destructors through
# winpthread's keys and deletes its key as the DLL unloads, under a lock that ended threads can
# leave taken; a host then hung in exit now and then. One such object makes the DLL import
# __cxa_thread_atexit.
if x86_64-w64-mingw32-objdump -p "$build/bin/lgdriver.dll" | grep -qw __cxa_thread_atexit; then
  echo "test-windows: lgdriver.dll has a thread-local object with a destructor (it imports" \
    "__cxa_thread_atexit); see src/lgdriver/platform/thread_token.h" >&2
  exit 1
fi

# A host in C needs lgdriver.dll and the system's DLLs, nothing of the C++ runtime.
imports="$(x86_64-w64-mingw32-objdump -p "$build/bin/lg_capi_host_test.exe" |
  sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)"
unexpected="$(grep -vxE 'lgdriver\.dll|kernel32\.dll|msvcrt\.dll|api-ms-win-crt-.*\.dll' \
  <<<"$imports" || true)"
if [ -n "$unexpected" ]; then
  echo "test-windows: the C host imports more than lgdriver.dll and system DLLs:" $unexpected >&2
  exit 1
fi
echo "test-windows: the C host imports only" $imports

# lgdriver.lib, made from lgdriver.def for Visual Studio hosts, linked by an MSVC-style linker
# (lld-link) into a freestanding program of the Microsoft ABI; it runs under wine below.
[ -f "$build/bin/lgdriver.lib" ] || { echo "test-windows: no lgdriver.lib" >&2; exit 1; }
msvc="$build/msvc-link-check"
mkdir -p "$msvc"
printf 'LIBRARY KERNEL32.dll\nEXPORTS\nExitProcess\n' >"$msvc/kernel32.def"
llvm-dlltool -m i386:x86-64 -d "$msvc/kernel32.def" -l "$msvc/kernel32.lib"
clang --target=x86_64-pc-windows-msvc -ffreestanding -std=c99 -Wall -Wextra -Werror \
  -I src -c tests/windows/msvc_link_check.c -o "$msvc/msvc_link_check.obj"
lld-link /nologo /entry:start /subsystem:console /nodefaultlib /out:"$build/bin/msvc_link_check.exe" \
  "$msvc/msvc_link_check.obj" "$build/bin/lgdriver.lib" "$msvc/kernel32.lib"

# lgsim speaks the device's side natively; the Linux build has it (CI built it just before).
lgsim="${LG_LGSIM:-}"
if [ -z "$lgsim" ] && [ -f tools/lgsim/CMakeLists.txt ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target lgsim -j "$jobs" >/dev/null
  lgsim="$root/build/default/tools/lgsim/lgsim"
fi

# --- the wine prefix, its COM ports and their peers ----------------------------------------
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
pids=()
cleanup() {
  # wine first: a wineserver that holds a pseudo-terminal gets a hang-up when its peer goes.
  wineserver -k 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# The first start creates the prefix (some seconds); a persistent server spares every later
# program its own start.
mkdir -p "$WINEPREFIX"
wineserver -p || true  # already running for this prefix is fine
scripts/wine-run.sh wineboot --init >/dev/null 2>&1
dosdevices="$WINEPREFIX/dosdevices"

# COM7: a pseudo-terminal whose far end echoes what it gets.
rm -f "$build/echo-pty"
socat "PTY,link=$build/echo-pty,raw,echo=0" "EXEC:cat,pty,raw,echo=0" &
pids+=($!)
for _ in $(seq 50); do [ -e "$build/echo-pty" ] && break; sleep 0.1; done
ln -sfn "$(readlink -f "$build/echo-pty")" "$dosdevices/com7"
export LG_TEST_ECHO_PORT=COM7

# COM8: lgsim; it points the link at its pseudo-terminal itself (and again after a simulated
# cable pull).
sim_id=0A1B2C3D4E5F6071
sim_firmware=3.4R5
if [ -n "$lgsim" ] && [ -x "$lgsim" ]; then
  rm -f "$dosdevices/com8"
  "$lgsim" --link "$dosdevices/com8" --id "$sim_id" --firmware "$sim_firmware" \
    >"$build/lgsim.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do [ -e "$dosdevices/com8" ] && break; sleep 0.1; done
  [ -e "$dosdevices/com8" ] || { cat "$build/lgsim.log" >&2; exit 1; }
  export LG_SIM_PORT=COM8
  # The simulator itself, for tests that start their own: wine runs a Linux program given by
  # its Z: path, and the test points the --link of each at a dosdevices/comN of WINEPREFIX.
  export LG_SIM_PROGRAM="$lgsim"
else
  echo "test-windows: lgsim not built yet: the tests against the simulator are skipped"
fi

# --- the tests ------------------------------------------------------------------------------
# A test that hangs under wine fails after five minutes (the slowest take about 15 s).
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300

timeout -k 10 120 scripts/wine-run.sh "$build/bin/msvc_link_check.exe" ||
  { echo "test-windows: the program linked against lgdriver.lib failed ($?)" >&2; exit 1; }
echo "test-windows: a program linked by lld-link against lgdriver.lib calls the C interface"

# The C host against lgsim on COM9, under wine.
if [ -n "${LG_SIM_PROGRAM:-}" ]; then
  LG_SIM_WINE_COM=9 tests/capi/run_with_lgsim.sh "$LG_SIM_PROGRAM" \
    "$build/bin/lg_capi_host_test.exe"
  LG_SIM_WINE_COM=9 LG_SIM_PORT_ONLY=1 LG_SIM_EXPECT="host: card powered off" \
    tests/capi/run_with_lgsim.sh "$LG_SIM_PROGRAM" "$build/bin/lg_host_example_c.exe" >/dev/null
  echo "test-windows: the C host example runs against lgsim on COM9"
fi

# lgctl, the technicians' tool, against the simulator: it must print the identity lgsim was
# given.
if [ -f "$build/bin/lgctl.exe" ] && [ -n "${LG_SIM_PORT:-}" ]; then
  out="$(timeout -k 10 120 scripts/wine-run.sh "$build/bin/lgctl.exe" -p "$LG_SIM_PORT" info |
    tr -d '\r')"
  printf '%s\n' "$out"
  if ! grep -qi "$sim_id" <<<"$out" || ! grep -q "$sim_firmware" <<<"$out"; then
    echo "test-windows: lgctl.exe -p $LG_SIM_PORT info did not show $sim_id, $sim_firmware" >&2
    exit 1
  fi
  echo "test-windows: lgctl.exe -p $LG_SIM_PORT info shows the simulator's identity"
else
  echo "test-windows: lgctl.exe not built: 'lgctl -p COM8 info' skipped"
fi

# lgctl.exe through ser2net on loopback in front of the same lgsim: a reader on another machine
# (lg_remote_tests.exe, among the tests above, takes the DLL through the rest).
if [ -f "$build/bin/lgctl.exe" ] && [ -n "${LG_SIM_PORT:-}" ]; then
  s2n="$(mktemp -d)"
  s2n_port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  printf 'connection: &lg\n  accepter: telnet(rfc2217),tcp,127.0.0.1,%s\n  connector: serialdev,%s,9600n81,local\n  options:\n    chardelay: false\n' \
    "$s2n_port" "$dosdevices/com8" >"$s2n/ser2net.yaml"
  "$(command -v ser2net || echo /usr/sbin/ser2net)" -n -u -c "$s2n/ser2net.yaml" -P "$s2n/pid" >"$s2n/log" 2>&1 &
  pids+=($!)
  # Ready once its port listens (a connection would make it open the device).
  for _ in $(seq 100); do
    grep -q "0100007F:$(printf '%04X' "$s2n_port") 00000000:0000 0A" /proc/net/tcp && break
    sleep 0.05
  done
  url="rfc2217://127.0.0.1:$s2n_port"
  out="$(timeout -k 10 120 scripts/wine-run.sh "$build/bin/lgctl.exe" -p "$url" info |
    tr -d '\r')"
  printf '%s\n' "$out"
  if ! grep -qi "$sim_id" <<<"$out"; then
    echo "test-windows: lgctl.exe -p $url info did not show $sim_id:" >&2
    cat "$s2n/log" >&2
    exit 1
  fi
  echo "test-windows: lgctl.exe -p $url info shows the simulator's identity through ser2net"
fi
