#!/usr/bin/env bash
# Checks the portable liblgdriver.so that the Python wheel and the NuGet package carry:
#   - it needs nothing beyond glibc (no libstdc++, libgcc_s or libmbedcrypto on the host);
#   - it exports exactly the LG_C_API functions of src/lgdriver/lgdriver_c.h and the two cipher
#     functions (des3_set2key_enc, des3_crypt_cbc): no C++ class, no runtime template;
#   - its glibc floor, the highest GLIBC_2.N version among the symbols it needs, is at most
#     MAX (2.31 unless --max-glibc says otherwise: Debian 11, Ubuntu 20.04, RHEL 9).
# Prints the exports and the floor; fails on any difference.
# Usage: scripts/check-portable-linux.sh [--max-glibc 2.N] [LIB]
#        scripts/check-portable-linux.sh --floor [LIB]     prints the floor alone (e.g. 2.31)
# LIB defaults to build/portable-linux/liblgdriver.so.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
header="$here/src/lgdriver/lgdriver_c.h"
max=2.31
floor_only=0
while [ $# -gt 0 ]; do
  case "$1" in
  --max-glibc) max="$2"; shift 2 ;;
  --floor) floor_only=1; shift ;;
  -*) echo "usage: scripts/check-portable-linux.sh [--max-glibc 2.N | --floor] [LIB]" >&2; exit 64 ;;
  *) break ;;
  esac
done
lib="${1:-$here/build/portable-linux/liblgdriver.so}"
fail() { echo "check-portable-linux: $*" >&2; exit 1; }
[ -f "$lib" ] || fail "no $lib (scripts/build-portable-linux.sh makes it)"

# The glibc floor: a library loads where glibc has every symbol version it asks for.
floor="$(objdump -T "$lib" | grep -o 'GLIBC_2\.[0-9]*' | sed 's/^GLIBC_//' | sort -uV | tail -n 1)"
[ -n "$floor" ] || fail "$lib asks for no GLIBC_ symbol version: not a glibc library?"
if [ "$floor_only" = 1 ]; then
  echo "$floor"
  exit 0
fi

status=0
needed="$(objdump -p "$lib" | sed -n 's/^ *NEEDED *//p')"
extra="$(grep -vxE 'libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1|ld-linux-x86-64\.so\.2' \
  <<<"$needed" || true)"
if [ -n "$extra" ]; then
  echo "check-portable-linux: $(basename "$lib") needs more than glibc:" $extra >&2
  status=1
fi

# The C interface as the header declares it: every LG_C_API function, comments and preprocessor
# lines left out, a declaration across lines read as one.
want="$( (perl -0777 -ne 's{/\*.*?\*/}{}gs; s{//[^\n]*}{}g; s{^[ \t]*#[^\n]*}{}mg;
  print "$1\n" while /\bLG_C_API\b[^;(]*?\b([A-Za-z_]\w*)\s*\(/g' "$header"
  printf '%s\n' des3_set2key_enc des3_crypt_cbc) | sort -u)"
[ "$(grep -c '^lg_' <<<"$want")" -gt 0 ] || fail "no LG_C_API function found in $header"
# What the dynamic loader can bind to, without symbol versions.
have="$(nm -D --defined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' | sort -u)"
missing="$(comm -13 <(printf '%s\n' "$have") <(printf '%s\n' "$want"))"
unwanted="$(comm -23 <(printf '%s\n' "$have") <(printf '%s\n' "$want"))"
if [ -n "$missing" ]; then
  echo "check-portable-linux: not exported:" $missing >&2
  status=1
fi
if [ -n "$unwanted" ]; then
  echo "check-portable-linux: exported beyond the C interface ($(wc -l <<<"$unwanted")):" >&2
  c++filt <<<"$unwanted" | sed 's/^/  /' >&2
  status=1
fi
if [ "$(printf '%s\n' "$floor" "$max" | sort -V | tail -n 1)" != "$max" ]; then
  # Each symbol that asks for more than MAX, with its version.
  above="$(objdump -T "$lib" | grep -o '(GLIBC_2\.[0-9]*)[[:space:]].*' | tr -d '()' |
    awk -v max="$max" '{ split(substr($1, 7), v, "."); split(max, m, ".");
      if (v[2] + 0 > m[2] + 0) print $NF "@" $1 }' | sort -u)"
  echo "check-portable-linux: needs glibc $floor, above $max:" $above >&2
  status=1
fi

if [ "$status" = 0 ]; then
  echo "check-portable-linux: $(basename "$lib") exports $(wc -l <<<"$have"):" $have
else
  echo "check-portable-linux: $(basename "$lib") exports $(wc -l <<<"$have") symbols"
fi
echo "check-portable-linux: it needs glibc $floor (at most $max allowed) and only" $needed
[ "$status" = 0 ] || fail "$lib is not the portable library it should be"
