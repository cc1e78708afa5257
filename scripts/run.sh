#!/usr/bin/env bash
# Builds everything and runs the main job: the host serving the system on an embedded default
# install tree.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
echo "Quodeck built into build/default/install; the web-server host that serves it comes in a later step."
