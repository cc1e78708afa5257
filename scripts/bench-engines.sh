#!/usr/bin/env bash
# Measures the real engines on the sample share's office documents and PDF (deploy/samples, as
# the build made them): the median time of a view to its first page through the whole system
# (isapi-host, the extension, the handler, the engine and its helper), beside the engine's
# converter alone (the resident office helper, or the PDF conversion with its helper) and beside
# a cold "soffice --headless --convert-to html"; then one office helper's resident memory.
#
# Not part of CI. Builds the default preset first. The run is the disabled test of
# tests/e2e/BenchEngines.cpp.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset default >/dev/null
cmake --build --preset default -j 3 >/dev/null
binary=build/default/tests/e2e/e2e_bench_engines
if [ ! -x "$binary" ]; then
  echo "bench-engines: $binary was not built (the build has no office or PDF engine)" >&2
  exit 1
fi

part=${BENCH_PART:-all}
case "$part" in
  all) filter='EnginesBench.DISABLED_ViewToFirstPage:EnginesBench.DISABLED_LongPdfPages' ;;
  views) filter='EnginesBench.DISABLED_ViewToFirstPage' ;;
  long-pdf) filter='EnginesBench.DISABLED_LongPdfPages' ;;
  *) echo "bench-engines: BENCH_PART is all, views or long-pdf, not '$part'" >&2; exit 2 ;;
esac

log=$(mktemp "${TMPDIR:-/tmp}/qd-benchengines-XXXXXX")
trap 'rm -f "$log"' EXIT
if ! "$binary" --gtest_also_run_disabled_tests --gtest_filter="$filter" >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
if [ "$part" != long-pdf ]; then
  echo "=== view to first page, text views: medians of 41 views and conversions alone in turn (cold: of 9); system = through isapi-host over one kept connection; system/helper = the median of the 41 pairs' shares"
  grep -E '^(sample|letter|figures|slides|manual|office helper)' "$log"
fi
if [ "$part" != views ]; then
  echo "=== a generated text-heavy PDF of 250 pages converted whole by the PDF engine: medians of 3 runs each, in turn"
  grep -E '^(long pdf|rich|text)' "$log"
fi
