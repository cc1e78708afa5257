#!/usr/bin/env bash
# The run command: installs what is missing (not the tests' browser), builds what the default install tree needs to be
# served (the target qd_serve: the host, the three libraries, the components, the helpers and the
# samples; no test), and serves the tree (build/default/install) on http://127.0.0.2:8080/ (a
# loopback address) with its own directory beside the host (scripts/serve.sh). The install's and
# the build's output goes to build/run.log, the server's to build/serve.log; the terminal shows
# one line per step and, last, once the server listens and the office helper started ahead is
# ready (at most 60 s later), the address to open, the user, and the password on the first start.
# Ctrl-C (or SIGTERM) stops the host cleanly and then the directory.
#
# One start at a time: the command holds build/run.lock (flock) from its first step to the end of
# the server it starts, so a second run command, started while one installs, builds or serves,
# says at once which process is under way and exits with 1, having installed, built, emptied and
# made anew nothing. A tree already served otherwise (by scripts/serve.sh alone, found by its
# record or its addresses; scripts/served-tree.sh) is refused the same way.
#
# A start with nothing to build is quick: the build is configured only when it never was, or
# when what the configure step reads beyond the tree's CMake files changed (the presets, cmake,
# the compilers: configure_stamp below); a changed CMake file is ninja's to find, which runs the
# configure step again itself. The build runs $CMAKE_BUILD_PARALLEL_LEVEL jobs when that is set,
# else one per processor.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/served-tree.sh
build=build/default
root=$build/install
# Before the first build the tree's configuration is its templates in deploy/default/.
config=$root
[ -f "$config/isapi-host.xml" ] || config=deploy/default

# The single-start lock, taken before anything else is looked at or touched. The kernel releases
# a flock when the last descriptor of its open file closes, however its holders end, so a lock
# file left by a start that ended (killed too) never blocks a start; the file itself stays (a
# start that removed it could let two starts each lock a file of their own). Descriptor 8 stays
# open through the install and the build (a build whose start was killed alone holds the lock
# until it ends: the folder is still being built) and into scripts/serve.sh (exec keeps it and
# the process id), which keeps it from the host and the directory it starts. Every other way out
# of this script lets it go at once (the EXIT trap), whatever a child may still hold.
lock=build/run.lock
mkdir -p build
exec 8>>"$lock"
if ! flock -n 8; then
  holder=$(sed -n 1p "$lock" 2>/dev/null || true)
  # A start that already serves says where; one that installs, builds or starts the server says
  # which process it is and where it writes.
  if served_tree_record "$root" && [ -n "$served_url" ]; then
    echo "Quodeck is already serving at $served_url (process $served_pid); stop it first." >&2
  else
    echo "A start of Quodeck is under way${holder:+ (process $holder)}: it builds and starts the server" \
      "(build/run.log, then build/serve.log); wait for its ready block, or stop it first." >&2
  fi
  exit 1
fi
release_lock() { flock -u 8 2>/dev/null || true; }
trap release_lock EXIT
trap 'exit 130' INT
: > "$lock"
echo "$$" >&8

if tree_already_served "$root" "$config"; then
  exit 1
fi

log=build/run.log
(umask 077 && : > "$log")
step() { echo "$1 (output: $log)"; }
fail() {
  echo "$1 failed; the last lines of $log:" >&2
  tail -n 30 "$log" >&2
  exit 1
}

# What the configure step reads that ninja's own check does not watch: the presets (their cache
# variables reach the build only through a configure), and the cmake, ninja and compilers it
# found (each by path, size and time). One line each; the build's compilers are those of its
# cache.
configure_stamp() {
  local file tool
  for file in CMakePresets.json CMakeUserPresets.json; do
    if [ -f "$file" ]; then sha256sum "$file"; fi
  done
  for tool in "$(command -v cmake || true)" "$(command -v ninja || true)" \
      $(sed -n 's/^CMAKE_\(C\|CXX\)_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true); do
    if [ -n "$tool" ]; then stat -L -c '%n %s %Y' "$tool" 2>/dev/null || echo "$tool missing"; fi
  done
}
stamp=$build/run-configure.stamp

# The step is told only when something is missing: a later start installs nothing.
installed=0
if ! bash scripts/install-deps.sh --serve --check >> "$log" 2>&1; then
  step "Installing the missing packages"
  bash scripts/install-deps.sh --serve >> "$log" 2>&1 || fail "Installing the packages"
  installed=1
fi

# A first build (no server built yet) takes minutes; a later one builds what changed, often
# nothing, in seconds.
if [ -x "$build/host/isapi-host" ] && [ -f "$build/build.ninja" ]; then
  step "Bringing the build up to date"
else
  step "Building the server (a first build takes some minutes)"
fi
# Configured when the build never was, when packages were just installed (a configure finds
# them), or when the stamp of its last configure no longer holds. The stamp goes before the
# configure and comes back only after one that worked.
if [ "$installed" = 1 ] || [ ! -f "$build/build.ninja" ] || [ ! -f "$build/CMakeCache.txt" ] ||
    [ "$(cat "$stamp" 2>/dev/null)" != "$(configure_stamp)" ]; then
  rm -f "$stamp"
  cmake --preset default >> "$log" 2>&1 || fail "Configuring the build"
  configure_stamp > "$stamp"
fi
cmake --build --preset default --target qd_serve -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >> "$log" 2>&1 ||
  fail "The build"

exec bash scripts/serve.sh "$build/host/isapi-host" "$root" build/serve.log
