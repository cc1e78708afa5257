#!/usr/bin/env bash
# Runs every libFuzzer target of the AddressSanitizer build (build/asan/fuzz/fuzz_<target>; the
# asan preset builds them beside the tests, `cmake --build --preset fuzz` builds only them) over
# its seed corpus fuzz/corpus/<target>/ and then QD_FUZZ_SECONDS (default 10) seconds of new
# inputs, up to QD_FUZZ_JOBS (default nproc) targets at once. New inputs go to a scratch folder,
# never into the tree; a crashing input is kept in build/asan/fuzz-artifacts/. A crash, a leak,
# a timeout or a sanitizer report fails the run. Closes with a table target -> executions.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${QD_FUZZ_SECONDS:-10}
jobs=${QD_FUZZ_JOBS:-$(nproc)}
bin=build/asan/fuzz
artifacts=build/asan/fuzz-artifacts
work=$(mktemp -d "${TMPDIR:-/tmp}/qd-fuzzrun-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$artifacts"

targets=()
for exe in "$bin"/fuzz_*; do
  [ -x "$exe" ] || continue
  targets+=("$(basename "$exe" | sed 's/^fuzz_//')")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets in $bin; build them first: cmake --preset asan && cmake --build --preset fuzz" >&2
  exit 1
fi

run_one() {
  local target=$1
  local corpus=fuzz/corpus/$target
  mkdir -p "$work/$target"
  if [ ! -d "$corpus" ] || [ -z "$(ls -A "$corpus")" ]; then
    echo "fuzz: $target has no seed corpus in $corpus" > "$work/$target.log"
    echo 1 > "$work/$target.rc"
    return
  fi
  local rc=0
  "$bin/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$target-" "$work/$target" "$corpus" > "$work/$target.log" 2>&1 || rc=$?
  echo "$rc" > "$work/$target.rc"
}

for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$target" &
done
wait

status=0
printf '%-20s %12s  %s\n' target executions result
for target in "${targets[@]}"; do
  rc=$(cat "$work/$target.rc")
  runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$work/$target.log" | tail -1)
  # A run stopped by a finding prints no "Done" line; its final statistics still count.
  [ -n "$runs" ] || runs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$work/$target.log" | tail -1)
  result=ok
  if [ "$rc" != 0 ]; then
    result="FAILED (exit $rc)"
    status=1
  fi
  printf '%-20s %12s  %s\n' "$target" "${runs:--}" "$result"
done
for target in "${targets[@]}"; do
  if [ "$(cat "$work/$target.rc")" != 0 ]; then
    echo "=== fuzz_$target"
    tail -n 60 "$work/$target.log"
  fi
done
exit $status
