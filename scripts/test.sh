#!/usr/bin/env bash
# Builds the tree and runs every test: the default build with all tests, then the
# AddressSanitizer+UBSan build with all tests, then the libFuzzer targets (clang) over their
# seed corpora and 20 seconds of new inputs each (scripts/fuzz.sh), then the ThreadSanitizer
# build with the foundation and platform tests. QD_PRESETS narrows the list ("default" alone
# is quickest).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

presets=${QD_PRESETS:-"default asan fuzz tsan"}
jobs=$(nproc)
status=0
for preset in $presets; do
  echo "=== build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  if [ "$preset" = fuzz ]; then
    echo "=== fuzz"
    if ! bash scripts/fuzz.sh; then status=1; fi
    continue
  fi
  labels=()
  if [ "$preset" = tsan ]; then labels=(-L 'common|platform'); fi
  echo "=== test: $preset"
  if ! ctest --preset "$preset" -j "$jobs" "${labels[@]}"; then status=1; fi
done
exit $status
