#!/bin/sh
# Runs the managed program LG_DOTNET_PROGRAM (an assembly built by the .NET SDK) on the .NET
# runtime with the arguments given, so that tests/capi/run_with_lgsim.sh starts it as it starts
# a native program.
set -eu
export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1
exec "${LG_DOTNET:-dotnet}" "$LG_DOTNET_PROGRAM" "$@"
