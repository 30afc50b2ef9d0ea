#!/usr/bin/env bash
# Tests the NuGet package as a user meets it: a fresh console project in a temporary folder takes
# Lgdriver from a folder feed that holds the built .nupkg only (everything else from the machine's
# NuGet sources, into a package cache of its own, so no earlier copy is used), builds, and runs
# against lgsim with nothing pointing at the build tree: the native library it loads must be the
# package's own.
# Usage: scripts/dotnet-test-package.sh [PACKAGE.nupkg]   (default: scripts/dotnet-pack.sh makes it)
# LG_LGSIM names lgsim (default: build/default's, built when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1
command -v dotnet >/dev/null 2>&1 || { echo "dotnet-test-package: no dotnet (the .NET SDK)" >&2; exit 1; }

package="${1:-}"
[ -n "$package" ] || package="$(scripts/dotnet-pack.sh | tail -1)"
package="$(cd "$(dirname "$package")" && pwd)/$(basename "$package")"
version="$(basename "$package" .nupkg)"
version="${version#Lgdriver.}"

lgsim="${LG_LGSIM:-}"
if [ -z "$lgsim" ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target lgsim -j 2 >/dev/null
  lgsim="$root/build/default/tools/lgsim/lgsim"
fi

dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/feed" "$dir/app"
cp "$package" "$dir/feed/"
export NUGET_PACKAGES="$dir/packages"
cd "$dir/app"
dotnet new console --name PackageCheck --output . >/dev/null
# Lgdriver only from the folder, everything else from the machine's sources as they are.
cat >nuget.config <<XML
<?xml version="1.0" encoding="utf-8"?>
<configuration>
  <packageSources>
    <add key="lgdriver-folder" value="$dir/feed" />
  </packageSources>
  <packageSourceMapping>
    <packageSource key="lgdriver-folder">
      <package pattern="Lgdriver" />
    </packageSource>
    <packageSource key="nuget.org">
      <package pattern="*" />
    </packageSource>
  </packageSourceMapping>
</configuration>
XML
dotnet add package Lgdriver --version "$version" >/dev/null
cat >Program.cs <<'CS'
using System;
using System.IO;
using System.Linq;
using Lgdriver;

await using var device = new Device(args[0]);
Identity id = await device.IdentifyAsync();
byte[] atr = await device.PowerOnAsync();
ApduResponse selected = await device.ApduAsync(Convert.FromHexString("00A4040007F04C4753494D01"));
await device.PowerOffAsync();
// Which liblgdriver.so the runtime loaded.
string native = File.ReadLines("/proc/self/maps").Select(l => l.Split(' ').Last())
                    .First(p => p.EndsWith("/liblgdriver.so"));
Console.WriteLine("package: native {0}", native);
Console.WriteLine("package: ok {0} {1} {2:X4} {3}", Convert.ToHexString(id.Identifier),
                  Convert.ToHexString(atr), selected.Sw, Library.Version);
CS
dotnet build -c Release -nologo -v:q --disable-build-servers -o out >/dev/null

# Nothing of the build tree on the search path: the package's runtimes/linux-x64/native only.
output="$(env -u LD_LIBRARY_PATH LG_DOTNET_PROGRAM="$dir/app/out/PackageCheck.dll" \
  LG_SIM_PORT_ONLY=1 sh "$root/tests/capi/run_with_lgsim.sh" "$lgsim" \
  "$root/bindings/dotnet/dotnet-run.sh" 2>/dev/null)"
echo "$output" | grep '^package: '
grep -qxF "package: ok 4C4753494D000001 3B084C4753494D303031 9000 $version" <<<"$output" ||
  { echo "dotnet-test-package: the program did not run as expected" >&2; exit 1; }
grep -qE "^package: native $dir/app/out/(runtimes/linux-x64/native/)?liblgdriver.so$" <<<"$output" ||
  { echo "dotnet-test-package: the native library was not the package's" >&2; exit 1; }
echo "dotnet-test-package: Lgdriver $version installs from a folder feed and runs against lgsim"
