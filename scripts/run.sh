#!/usr/bin/env bash
# Builds everything and runs the main job: isapi-host serving the system from the embedded default
# install tree (build/default/install) on http://127.0.0.2:8080/ (a loopback address). The first
# start creates the users file of the viewer's Basic login and prints its password once.
#
# Beside the host it runs what the tree needs: the tree's own directory, a private slapd on the
# loopback address platform.xml names (scripts/default-directory.sh). Ctrl-C (or SIGTERM) stops
# the host cleanly and then the directory; the directory also stops when the host ends on its own.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"

root="$PWD/build/default/install"
source scripts/default-directory.sh
host_pid=""
slapd_pid=""

stop_all() {
  trap - EXIT INT TERM
  if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then
    kill -TERM "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
  fi
  stop_directory
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

start_directory "$root"
build/default/host/isapi-host --config "$root/isapi-host.xml" &
host_pid=$!
set +e
wait "$host_pid"
status=$?
set -e
host_pid=""
exit "$status"
