#!/usr/bin/env bash
# Builds the API reference into build/docs/html/ (open build/docs/html/index.html) from the
# public headers: lgdriver_c.h and the headers that lgdriver.h includes, so that a header added to
# the umbrella is in the reference, and must be documented, without a change here. Fails on any
# Doxygen warning: an undocumented public function, type, value, member or macro, or a broken
# comment.
set -euo pipefail
cd "$(dirname "$0")/.."

command -v doxygen >/dev/null 2>&1 || scripts/ensure-deps.sh doxygen

version=$(sed -n 's/^project(lgdriver VERSION \([0-9]*\.[0-9]*\.[0-9]*\).*/\1/p' CMakeLists.txt)
if [ -z "$version" ]; then
  echo "api-docs: no 'project(lgdriver VERSION x.y.z' in CMakeLists.txt" >&2
  exit 1
fi
IFS=. read -r major minor patch <<<"$version"

out=build/docs
rm -rf "$out/html" "$out/include"
mkdir -p "$out/include/lgdriver"

# The headers as they install, under include/lgdriver/, so that the reference names them as a
# host includes them; version.h as the build makes it, so that it shows the values a host
# compiles with.
headers=(lgdriver_c.h)
while IFS= read -r header; do
  headers+=("$header")
done < <(sed -n 's|^#include "lgdriver/\(.*\)"$|\1|p' src/lgdriver/lgdriver.h)
inputs=(docs/api-mainpage.md)
for header in "${headers[@]}"; do
  mkdir -p "$out/include/lgdriver/$(dirname "$header")"
  if [ "$header" = version.h ]; then
    sed -e "s/@PROJECT_VERSION@/$version/" -e "s/@PROJECT_VERSION_MAJOR@/$major/" \
        -e "s/@PROJECT_VERSION_MINOR@/$minor/" -e "s/@PROJECT_VERSION_PATCH@/$patch/" \
        src/lgdriver/version.h.in >"$out/include/lgdriver/version.h"
  else
    cp "src/lgdriver/$header" "$out/include/lgdriver/$header"
  fi
  inputs+=("$out/include/lgdriver/$header")
done

# What changes with the tree, after the fixed settings (a later setting wins).
fragment="$out/Doxyfile.generated"
{
  echo "PROJECT_NUMBER = $version"
  echo "INPUT = ${inputs[*]}"
} >"$fragment"

# Warnings name the sources, not their copies (the lines are the same).
copies="$PWD/$out/include/lgdriver"
{
  cat docs/Doxyfile "$fragment" | doxygen - 2>&1 1>&3 |
    sed -e "s|$copies/version.h|$PWD/src/lgdriver/version.h.in|" -e "s|$copies/|$PWD/src/lgdriver/|" >&2
} 3>&1
echo "api-docs: $out/html/index.html (lgdriver $version)"
