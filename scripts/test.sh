#!/usr/bin/env bash
# Builds the tree and runs every test, every label, in each build: the default build, the
# AddressSanitizer+UBSan build and the ThreadSanitizer build. QD_PRESETS narrows the list
# ("default" alone is quickest).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

presets=${QD_PRESETS:-"default asan tsan"}
jobs=$(nproc)
status=0
for preset in $presets; do
  echo "=== build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== test: $preset"
  if ! ctest --preset "$preset" -j "$jobs"; then status=1; fi
done
exit $status
