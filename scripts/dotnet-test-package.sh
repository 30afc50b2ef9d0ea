#!/usr/bin/env bash
# Tests the NuGet package as a user meets it, in the first run docs/dotnet.md shows a newcomer: a
# fresh console project in a temporary folder takes Lgdriver from a folder feed that holds the
# built .nupkg only (everything else from the machine's NuGet sources, into a package cache of
# its own, so no earlier copy is used), with the guide's Program.cs (the csharp block that
# starts "// Program.cs"), and `dotnet run -- LINK` runs it against `lgsim --link LINK &` with
# nothing pointing at the build tree: the native library it loads must be the package's own.
# Usage: scripts/dotnet-test-package.sh [PACKAGE.nupkg]   (default: scripts/dotnet-pack.sh makes it)
# LG_LGSIM names lgsim; by default it is the lgdriver-tools package's beside the .nupkg (a
# release's dist/), else build/default's, built when missing.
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

dir="$(mktemp -d)"
sim=""
cleanup() {
  [ -z "$sim" ] || { kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null; }
  rm -rf "$dir"
}
trap cleanup EXIT
lgsim="${LG_LGSIM:-}"
lgsim_env=()
lib_deb="$(dirname "$package")/liblgdriver0_${version}_amd64.deb"
tools_deb="$(dirname "$package")/lgdriver-tools_${version}_amd64.deb"
if [ -z "$lgsim" ] && [ -f "$lib_deb" ] && [ -f "$tools_deb" ]; then
  # The release's lgsim: the tools package's, with the library of its own package beside it.
  mkdir -p "$dir/debs"
  dpkg-deb -x "$lib_deb" "$dir/debs" && dpkg-deb -x "$tools_deb" "$dir/debs"
  lgsim="$dir/debs/usr/bin/lgsim"
  lgsim_env=(env LD_LIBRARY_PATH="$dir/debs/usr/lib/x86_64-linux-gnu")
elif [ -z "$lgsim" ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target lgsim -j 2 >/dev/null
  lgsim="$root/build/default/tools/lgsim/lgsim"
fi

# The guide's first host, as a reader copies it.
program="$(awk '/^```csharp$/ { getline first; if (first == "// Program.cs") { on = 1; next } }
                on && /^```$/ { exit } on' docs/dotnet.md)"
[ -n "$program" ] || { echo "dotnet-test-package: no Program.cs in docs/dotnet.md" >&2; exit 1; }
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
# The guide's Program.cs, then which liblgdriver.so the runtime loaded, and the library's version.
{
  echo "using System.IO;"
  echo "using System.Linq;"
  echo "$program"
  cat <<'CS'
string native = File.ReadLines("/proc/self/maps").Select(l => l.Split(' ').Last())
                    .First(p => p.EndsWith("/liblgdriver.so"));
Console.WriteLine("package: native {0}", native);
Console.WriteLine("package: version {0}", Library.Version);
CS
} >Program.cs
dotnet build -c Release -nologo -v:q --disable-build-servers >/dev/null

# As the guide runs it: lgsim on a link, then dotnet run with the link as the port. Nothing of
# the build tree on the search path: the package's runtimes/linux-x64/native only.
"${lgsim_env[@]}" "$lgsim" --link "$dir/lg" --seed 7 >"$dir/lgsim.log" 2>&1 &
sim=$!
for _ in $(seq 500); do [ -L "$dir/lg" ] && break; sleep 0.01; done
[ -L "$dir/lg" ] || { cat "$dir/lgsim.log" >&2; echo "dotnet-test-package: lgsim did not start" >&2; exit 1; }
output="$(env -u LD_LIBRARY_PATH dotnet run -c Release --no-build -- "$dir/lg" 2>&1)" ||
  { echo "$output" >&2; echo "dotnet-test-package: dotnet run failed" >&2; exit 1; }
echo "$output" | sed 's/^/  /'
grep -qxE "device 4C4753494D000001, security module 53414D0000000001, firmware 1\.2R3, loader 0x0102, state 0 ATR 3B084C4753494D303031 answer [0-9A-F]{16} SW 9000" \
  <<<"$output" || { echo "dotnet-test-package: the guide's program did not print what it shows" >&2; exit 1; }
grep -qxF "package: version $version" <<<"$output" ||
  { echo "dotnet-test-package: the library is not version $version" >&2; exit 1; }
grep -qE "^package: native $dir/app/bin/Release/[^/]+/(runtimes/linux-x64/native/)?liblgdriver.so$" <<<"$output" ||
  { echo "dotnet-test-package: the native library was not the package's" >&2; exit 1; }
whose="$lgsim"
[ ${#lgsim_env[@]} -eq 0 ] || whose="the lgdriver-tools package's"
echo "dotnet-test-package: Lgdriver $version installs from a folder feed, and the first host of" \
  "docs/dotnet.md runs with dotnet run against lgsim ($whose)"
