#!/usr/bin/env bash
# Measures conversions by the handler end to end: the built extension and handler library
# Quodeck.so served by isapi-host on the e2e fixture tree (tests/support/viewstree/ViewsTree.h), 200 views of
# new share documents one after another, each converted by the scripted engine, which answers
# at once. Prints the handler's p50 and p99 per view (request to answer) beside the engine's
# own p50 and p99 per Convert (the scripted engine's record of each call).
#
# Not part of CI. Builds the default preset first. The run is the disabled test of
# tests/e2e/BenchHandler.cpp.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset default >/dev/null
cmake --build --preset default -j 4 >/dev/null
binary=build/default/tests/e2e/e2e_bench_handler

log=$(mktemp "${TMPDIR:-/tmp}/qd-benchhandler-XXXXXX")
trap 'rm -f "$log"' EXIT
if ! "$binary" --gtest_also_run_disabled_tests --gtest_filter='HandlerBench.DISABLED_Conversions' >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
echo "=== conversions through isapi-host, scripted engine answering at once"
grep -E '^(handler|engine|not converted):' "$log"
