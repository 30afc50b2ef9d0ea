#!/usr/bin/env bash
# Fails when a C or C++ source of the tree is not formatted by .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.h' '*.cpp' '*.hpp' '*.c' | xargs -0 -r clang-format --dry-run --Werror
