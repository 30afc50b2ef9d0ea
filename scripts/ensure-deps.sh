#!/usr/bin/env bash
# Installs the Debian/Ubuntu packages that are missing, as root through apt-get or else through
# sudo. Usage: scripts/ensure-deps.sh [extra-package ...]
set -euo pipefail

# python3-* and mono-*: the Python and .NET bindings' tests (python3-mypy: their type check).
# ser2net: the serial-port server the tests of network ports put in front of lgsim.
packages=(build-essential cmake git pkg-config libmbedtls-dev libgtest-dev libbenchmark-dev
          libcli11-dev nlohmann-json3-dev python3 python3-pytest python3-venv python3-pip
          python3-setuptools python3-mypy mono-mcs mono-runtime ser2net "$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "missing packages: ${missing[*]}; run as root or install sudo" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
