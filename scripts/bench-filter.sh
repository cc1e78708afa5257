#!/usr/bin/env bash
# Measures the filter's response side in one run.
#
# In-process part: the raw-data step's own time to buffer a page in 8 KiB blocks, parse it and
# rebuild it, for pages of 30 KiB and 1 MiB with 1 and 100 instructions, beside a plain memcpy of
# the same bytes (a disabled test of filter_pipeline_tests, run on its own). Each figure is the
# best of several runs, in microseconds; "xmemcpy" is buffering, parsing and rebuilding together
# as a multiple of the memcpy. The aim: buffering and rebuilding 1 MiB within 4x the memcpy.
#
# Not part of CI.
set -euo pipefail
cd "$(dirname "$0")/.."

bench_filter_in_process() {
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
  cmake --preset default >/dev/null
  cmake --build build/default -j 3 --target filter_pipeline_tests >/dev/null
  echo "== the raw-data step in process (microseconds)"
  build/default/tests/filter/pipeline/filter_pipeline_tests --gtest_also_run_disabled_tests \
    --gtest_filter='RawDataBench.*' | grep -v '^\[' | sed '/^$/d'
}

bench_filter_in_process
