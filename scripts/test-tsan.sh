#!/usr/bin/env bash
# The C interface's tests with several devices and threads, under ThreadSanitizer: builds only
# what they need in the `tsan` preset (the library, lgsim, the C interface's tests over lgsims and
# the unit tests, whose C interface tests run threads in one process) and runs those tests
# through ctest, each in its own process. Any report of ThreadSanitizer, in a test or in an
# lgsim it started, ends that process at once with status 66 and so fails the run.
#
# Usage: scripts/test-tsan.sh   (LG_TSAN_BUILD names another build folder; default build/tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${LG_TSAN_BUILD:-build/tsan}"

scripts/ensure-deps.sh
cmake --preset tsan -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target lgsim lg_capi_sim_tests lg_unit_tests

export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
# CApiOverLgsims: four devices, two threads each, callbacks that free handles and ask outcomes;
# CApi*: the C interface over the scripted line, threads sharing handles among them.
ctest --test-dir "$build" -R '^CApi' --output-on-failure -j "$(nproc)" --no-tests=error
