#!/usr/bin/env bash
# Builds everything and runs the main job: isapi-host serving the system from the embedded default
# install tree (build/default/install) on http://127.0.0.2:8080/ (a loopback address). The first
# start creates the users file of the viewer's Basic login and prints its password once. Ctrl-C
# (or SIGTERM) stops the host cleanly.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
exec build/default/host/isapi-host --config build/default/install/isapi-host.xml
