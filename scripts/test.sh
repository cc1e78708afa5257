#!/usr/bin/env bash
# Builds the tree and runs the tests in each build: the default build (g++), the
# AddressSanitizer+UBSan build (clang; it also builds the libFuzzer targets, which then run each
# over its seed corpus and 10 seconds of new inputs, scripts/fuzz.sh) and the ThreadSanitizer
# build (clang). QD_PRESETS narrows the list ("default" alone is quickest).
# Ends with one table: per phase, its wall time and the CPU time (user+sys) of everything it
# ran, the tests it ran, and the total, so that a change to the build's cost shows in one run.
set -euo pipefail
cd "$(dirname "$0")/.."

presets=${QD_PRESETS:-"default asan tsan"}
jobs=$(nproc)
status=0
logs=$(mktemp -d "${TMPDIR:-/tmp}/qd-test-XXXXXX")
trap 'rm -rf "$logs"' EXIT

# Sets cpu to the CPU time of the children this shell has waited for: bash's `times` second
# line ("XmY.YYYs XmY.YYYs"), as seconds. It must run in this shell, never in a command
# substitution: a subshell's `times` sees none of this shell's children.
children_cpu() {
  times > "$logs/times"
  cpu=$(sed -n 2p "$logs/times" | awk '{
    n = 0
    for (i = 1; i <= 2; i++) { split($i, p, "m"); sub("s", "", p[2]); n += p[1] * 60 + p[2] }
    printf "%.1f", n }')
}

# case_counts <ctest log>: "passed failed skipped" over the GoogleTest summaries in the log.
case_counts() {
  awk '/^\[  (PASSED|FAILED|SKIPPED) +\] [0-9]+ tests?[.,]/ { n[$2] += $4 }
       END { printf "%d %d %d\n", n["PASSED"], n["FAILED"], n["SKIPPED"] }' "$1" 2>/dev/null || echo "0 0 0"
}

rows=()
total_passed=0
total_failed=0
total_cases=0
total_cases_failed=0
phase_name=""
phase_wall=0
phase_cpu=0
begin_phase() {
  phase_name=$1
  phase_wall=$EPOCHREALTIME
  children_cpu
  phase_cpu=$cpu
}
# end_phase [tests]: closes the open phase; tests is what the table shows in its last column.
end_phase() {
  local now
  now=$EPOCHREALTIME
  children_cpu
  rows+=("$(awk -v n="$phase_name" -v w0="$phase_wall" -v w1="$now" -v c0="$phase_cpu" -v c1="$cpu" \
    -v t="${1:-}" 'BEGIN { printf "%-22s %9.0f %9.0f  %s", n, w1 - w0, c1 - c0, t }')")
}

total_wall=$EPOCHREALTIME
children_cpu
total_cpu=$cpu

begin_phase install
bash scripts/install-deps.sh
end_phase

for preset in $presets; do
  echo "=== build: $preset"
  begin_phase "build $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  if [ "$preset" = default ]; then
    # Configuring a built tree again changes no build command, so it leaves nothing to build (the
    # run command configures again when its presets or tools changed, and ninja when a CMake file
    # did; on a new tree this is the first configure's second).
    # A real run, not a dry one: `ninja -n` takes the re-check of the globbed folders for a change
    # and stops at re-running CMake. With nothing to do it costs that re-check and the stats.
    cmake --preset "$preset" >/dev/null
    again=$(ninja -C "build/$preset" -d explain 2>&1 || true)
    if ! grep -q '^ninja: no work to do' <<< "$again"; then
      echo "configuring the built tree again left work to build (built now); the first reasons:" >&2
      grep -m 20 'command line changed\|is dirty' <<< "$again" | grep -v 'phony\|/all is dirty\|erify_\?[gG]lobs' >&2 || true
      status=1
    fi
  fi
  end_phase
  echo "=== test: $preset"
  begin_phase "test $preset"
  if ! ctest --preset "$preset" -j "$jobs" | tee "$logs/ctest-$preset.log"; then status=1; fi
  counts=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1 \2/p' \
    "$logs/ctest-$preset.log" | tail -1)
  read -r failed ran <<< "${counts:-0 0}"
  # A CTest test is a test suite (or a whole binary); the cases it ran are counted from the
  # GoogleTest summaries in CTest's log of the run.
  read -r cases_passed cases_failed cases_skipped <<< "$(case_counts "build/$preset/Testing/Temporary/LastTest.log")"
  end_phase "$ran tests, $failed failed; cases: $cases_passed passed, $cases_failed failed, $cases_skipped skipped"
  total_passed=$((total_passed + ran - failed))
  total_failed=$((total_failed + failed))
  total_cases=$((total_cases + cases_passed))
  total_cases_failed=$((total_cases_failed + cases_failed))
  if [ "$preset" = asan ]; then
    echo "=== fuzz"
    begin_phase "fuzz"
    if ! bash scripts/fuzz.sh | tee "$logs/fuzz.log"; then status=1; fi
    end_phase "$(grep -cE '^[a-z0-9_]+ +([0-9]+|-)  ' "$logs/fuzz.log" || true) targets"
  fi
done

now=$EPOCHREALTIME
children_cpu
echo
echo "=== cost of this run ($jobs cores)"
printf '%-22s %9s %9s  %s\n' phase "wall (s)" "CPU (s)" tests
for row in "${rows[@]}"; do echo "$row"; done
awk -v w0="$total_wall" -v w1="$now" -v c0="$total_cpu" -v c1="$cpu" \
  'BEGIN { printf "%-22s %9.0f %9.0f\n", "total", w1 - w0, c1 - c0 }'
echo "tests: $total_passed passed, $total_failed failed (cases: $total_cases passed, $total_cases_failed failed)"
exit $status
