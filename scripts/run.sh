#!/usr/bin/env bash
# The run command: installs what is missing (not the tests' browser), builds what the default install tree needs to be
# served (the target qd_serve: the host, the three libraries, the components, the helpers and the
# samples; no test), and serves the tree (build/default/install) on http://127.0.0.2:8080/ (a
# loopback address) with its own directory beside the host (scripts/serve.sh). The install's and
# the build's output goes to build/run.log, the server's to build/serve.log; the terminal shows
# one line per step and, last, once the server listens and the office helper started ahead is
# ready (at most 60 s later), the address to open, the user, and the password on the first start.
# Ctrl-C (or SIGTERM) stops the host cleanly and then the directory.
# A tree already served (by an earlier run command, found by its record or its addresses;
# scripts/served-tree.sh) is found first: the command says what serves it and exits with 1,
# having installed, built, emptied and made anew nothing. The build runs
# $CMAKE_BUILD_PARALLEL_LEVEL jobs when that is set, else one per processor.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/served-tree.sh
# Before the first build the tree's configuration is its templates in deploy/default/.
config=build/default/install
[ -f "$config/isapi-host.xml" ] || config=deploy/default
if tree_already_served build/default/install "$config"; then
  exit 1
fi

mkdir -p build
log=build/run.log
(umask 077 && : > "$log")
step() { echo "$1 (output: $log)"; }
fail() {
  echo "$1 failed; the last lines of $log:" >&2
  tail -n 30 "$log" >&2
  exit 1
}

# The step is told only when something is missing: a later start installs nothing.
if ! bash scripts/install-deps.sh --serve --check >> "$log" 2>&1; then
  step "Installing the missing packages"
  bash scripts/install-deps.sh --serve >> "$log" 2>&1 || fail "Installing the packages"
fi
step "Building the server (a first build takes some minutes)"
cmake --preset default >> "$log" 2>&1 || fail "Configuring the build"
cmake --build --preset default --target qd_serve -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >> "$log" 2>&1 ||
  fail "The build"

exec bash scripts/serve.sh build/default/host/isapi-host build/default/install build/serve.log
