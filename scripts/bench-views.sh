#!/usr/bin/env bash
# Measures view requests end to end: the extension served by isapi-host (through the extension
# shim, in one process) with the test handler library answering at once, on a fixture tree with
# slapd and a file share, driven by 200 browsers from a second process:
#   - 200 views at once of 200 new documents (fetched from the share, queued, converted);
#   - the same 200 again (answered from the caches: sent to the converted pages);
#   - 50 new documents one after another.
# Prints per round the throughput, p50 and p99 latency and what the answers said (per error);
# the host process's RSS; the handler's time per conversion; and the pipeline's time per view
# beyond the handler's (a sequential view's latency less the handler's mean time; the aim is
# under 5 ms).
#
# Not part of CI. Builds the default preset first. The two processes are the disabled tests of
# tests/extension/pipeline/BenchViews.cpp, meeting in a scratch folder.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null
binary=build/default/tests/e2e/e2e_bench_views

work=$(mktemp -d "${TMPDIR:-/tmp}/qd-benchviews-XXXXXX")
serve_pid=
cleanup() {
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export QD_BENCH_DIR=$work

"$binary" --gtest_also_run_disabled_tests --gtest_filter='BenchViewsTest.DISABLED_Serve' >"$work/serve.log" 2>&1 &
serve_pid=$!
if ! "$binary" --gtest_also_run_disabled_tests --gtest_filter='BenchViewsDriveTest.DISABLED_Drive' >"$work/drive.log" 2>&1; then
  cat "$work/drive.log" "$work/serve.log" >&2
  exit 1
fi
status=0
wait "$serve_pid" || status=$?
serve_pid=
if [ "$status" -ne 0 ]; then
  cat "$work/serve.log" >&2
  exit 1
fi

echo "=== views through isapi-host, test handler answering at once"
grep -E '^(new|cached|  )' "$work/drive.log"
grep -E '^(host|handler):' "$work/serve.log"
awk -v seq="$(cat "$work/sequential-mean-ms")" -v handler="$(cat "$work/handler-mean-ms")" \
  'BEGIN { printf "pipeline: %.3f ms per view beyond the handler (a sequential view %.3f ms, its conversion by the handler %.3f ms)\n", seq - handler, seq, handler }'
