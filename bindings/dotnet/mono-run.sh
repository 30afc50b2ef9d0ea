#!/bin/sh
# Runs the managed program LG_DOTNET_PROGRAM with Mono (LG_MONO, else mono on the PATH) and the
# arguments given, so that tests/capi/run_with_lgsim.sh starts it as it starts a native program.
set -eu
exec "${LG_MONO:-mono}" --debug "$LG_DOTNET_PROGRAM" "$@"
