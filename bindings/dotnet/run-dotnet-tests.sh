#!/bin/sh
# Runs the xunit tests (Tests/Lgdriver.Tests.csproj, already built into LG_DOTNET_ARTIFACTS) as
# tests/capi/run_with_lgsim.sh runs a program: PORT CONTROL PORT2 CONTROL2 of two lgsims, which
# the tests read as LG_PORT, LG_CONTROL, LG_PORT2 and LG_CONTROL2. LG_DOTNET_FILTER, when set,
# picks tests (dotnet test --filter).
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
export LG_PORT="$1" LG_CONTROL="$2" LG_PORT2="$3" LG_CONTROL2="$4"
export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1
exec "${LG_DOTNET:-dotnet}" test "$here/Tests/Lgdriver.Tests.csproj" --no-build --no-restore \
  --artifacts-path "$LG_DOTNET_ARTIFACTS" -c "${LG_DOTNET_CONFIGURATION:-Debug}" \
  --logger "console;verbosity=normal" ${LG_DOTNET_FILTER:+--filter "$LG_DOTNET_FILTER"}
