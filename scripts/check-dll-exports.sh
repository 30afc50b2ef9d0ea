#!/usr/bin/env bash
# Compares what lgdriver.dll exports with the list of the public API kept in
# tests/windows/expected-exports.txt, class by class: each C++ export counts for its class
# (members, vtable, typeinfo), each plain export for its own name. Fails on anything missing
# (a public class or function not exported) or extra (an internal class, a helper namespace,
# mbed TLS). The two cipher functions and the C interface (lg_*) must also be exported under their
# plain C names.
# Usage: scripts/check-dll-exports.sh path/to/lgdriver.dll [expected-list]
set -euo pipefail
dll="$1"
expected="${2:-$(dirname "$0")/../tests/windows/expected-exports.txt}"
objdump="${OBJDUMP:-x86_64-w64-mingw32-objdump}"
cxxfilt="${CXXFILT:-x86_64-w64-mingw32-c++filt}"
command -v "$cxxfilt" >/dev/null 2>&1 || cxxfilt=c++filt

# The names of the export table, one a line.
raw="$("$objdump" -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed '1d;/^$/d' |
  awk '{print $NF}')"
[ -n "$raw" ] || { echo "check-dll-exports: $dll exports nothing" >&2; exit 1; }

# A class counts by its name; a function of the library's namespace (lg::) by its full name, so
# that an internal helper of lg::detail cannot pass for it.
owners="$(printf '%s\n' "$raw" | "$cxxfilt" | sed -E \
  -e 's/^(vtable|typeinfo|typeinfo name|VTT|construction vtable) for //' \
  -e 's/\(.*$//' -e 's/\[abi:[^]]*\]//g' -e '/^lg::/!s/^(([A-Za-z_][A-Za-z0-9_]*)::).*/\2/' |
  sort -u)"
want="$(grep -vE '^[[:space:]]*(#|$)' "$expected" | sort -u)"

status=0
missing="$(comm -13 <(printf '%s\n' "$owners") <(printf '%s\n' "$want"))"
extra="$(comm -23 <(printf '%s\n' "$owners") <(printf '%s\n' "$want"))"
if [ -n "$missing" ]; then
  echo "check-dll-exports: not exported: $(echo $missing)" >&2
  status=1
fi
if [ -n "$extra" ]; then
  echo "check-dll-exports: exported but not public API: $(echo $extra)" >&2
  status=1
fi
for fn in des3_set2key_enc des3_crypt_cbc $(grep -E '^lg_' "$expected"); do
  if ! printf '%s\n' "$raw" | grep -qx "$fn"; then
    echo "check-dll-exports: $fn is not exported under its plain C name" >&2
    status=1
  fi
done
if [ "$status" = 0 ]; then
  echo "check-dll-exports: $(basename "$dll") exports $(printf '%s\n' "$raw" | wc -l) symbols of" \
    "exactly the $(printf '%s\n' "$want" | wc -l) public classes and functions"
fi
exit "$status"
