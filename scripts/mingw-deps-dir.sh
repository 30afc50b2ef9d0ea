#!/usr/bin/env bash
# Prints the folder that caches the Windows cross builds of the dependencies (and the wine
# prefix of the tests); cmake/toolchain-mingw64.cmake looks in the same place.
if [ -n "${LG_MINGW_DEPS:-}" ]; then
  echo "$LG_MINGW_DEPS"
else
  echo "${XDG_CACHE_HOME:-$HOME/.cache}/lgdriver/mingw64"
fi
