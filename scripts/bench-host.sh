#!/usr/bin/env bash
# Measures isapi-host beside nginx in one run and prints one table:
#   - a static file served by the host and by nginx (the same file, the same load);
#   - an extension answer written in two calls (response header, then one WriteClient) by the
#     host's test extension.
# Each row: requests per second and the 50th and 99th percentile latency from wrk; the last line is
# the host's static throughput as a share of nginx's (the aim is 0.7 or better).
#
# Both servers get the same number of threads for their sockets (BENCH_SERVER_THREADS: the host's
# ioThreads, nginx's worker_processes), so that wrk, on the same machine, is left the same share.
# The host's worker threads (the extension runs there) stay one per core.
#
# Not part of CI. Installs nginx and wrk when missing (no service is started by the install).
# Knobs: BENCH_SECONDS (10), BENCH_CONNECTIONS (64), BENCH_THREADS (4, wrk's), BENCH_SERVER_THREADS (4),
# BENCH_FILE_BYTES (8192).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${BENCH_SECONDS:-10}
connections=${BENCH_CONNECTIONS:-64}
threads=${BENCH_THREADS:-4}
serverThreads=${BENCH_SERVER_THREADS:-4}
fileBytes=${BENCH_FILE_BYTES:-8192}

source scripts/bench-lib.sh
bench_install_tools

bash scripts/install-deps.sh >/dev/null
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null

extension=$(find build/default/tests/support/isapi -name 'qd_test_extension.so' -print -quit)
if [[ -z "$extension" ]]; then
  echo "bench-host: the test extension (qd_test_extension.so) was not built" >&2
  exit 1
fi
extension=$(realpath "$extension")

work=$(mktemp -d)
hostPid=""
nginxPid=""
cleanup() {
  [[ -n "$hostPid" ]] && kill "$hostPid" 2>/dev/null && wait "$hostPid" 2>/dev/null || true
  [[ -n "$nginxPid" ]] && kill "$nginxPid" 2>/dev/null && wait "$nginxPid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/site" "$work/nginx"
# nginx's workers drop to an unprivileged user: they must be able to read the site.
chmod 755 "$work" "$work/site"
head -c "$fileBytes" /dev/zero | tr '\0' 'q' >"$work/site/page.html"

hostPort=$(bench_free_port)
cat >"$work/host.xml" <<EOF
<isapiHost>
  <listen address="127.0.0.1" port="$hostPort"/>
  <installRoot path="$root/build/default/install"/>
  <siteRoot path="$work/site"/>
  <extensions><extension folder="/bench" path="$extension"/></extensions>
  <limits workerThreads="$(nproc)" ioThreads="$serverThreads"/>
</isapiHost>
EOF
build/default/host/isapi-host --config "$work/host.xml" >"$work/host.log" 2>&1 &
hostPid=$!

nginxPort=$(bench_free_port)
bench_start_nginx "$work/nginx" "$work/site" "$nginxPort" "$serverThreads"
nginxPid=$BENCH_NGINX_PID

waitFor() {
  for _ in $(seq 100); do
    curl -sf -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "bench-host: $1 does not answer" >&2
  cat "$work/host.log" >&2
  exit 1
}
waitFor "http://127.0.0.1:$hostPort/page.html"
waitFor "http://127.0.0.1:$nginxPort/page.html"
waitFor "http://127.0.0.1:$hostPort/bench/Bench.dll?do=header"

measure() { bench_measure "$threads" "$connections" "$seconds" "$@"; }

read -r hostStatic hostStatic50 hostStatic99 _ < <(measure "http://127.0.0.1:$hostPort/page.html")
read -r nginxStatic nginxStatic50 nginxStatic99 _ < <(measure "http://127.0.0.1:$nginxPort/page.html")
read -r hostExt hostExt50 hostExt99 _ < <(measure "http://127.0.0.1:$hostPort/bench/Bench.dll?do=header")

printf '\nserver threads: %s (host ioThreads, nginx worker_processes); wrk threads: %s\n' "$serverThreads" "$threads"
printf '%-34s %12s %10s %10s\n' "case ($connections connections, ${seconds}s)" "requests/s" "p50 ms" "p99 ms"
printf '%-34s %12s %10s %10s\n' "isapi-host, static $fileBytes B" "$hostStatic" "$hostStatic50" "$hostStatic99"
printf '%-34s %12s %10s %10s\n' "nginx, static $fileBytes B" "$nginxStatic" "$nginxStatic50" "$nginxStatic99"
printf '%-34s %12s %10s %10s\n' "isapi-host, extension two writes" "$hostExt" "$hostExt50" "$hostExt99"
awk -v h="$hostStatic" -v n="$nginxStatic" 'BEGIN { printf "host/nginx static throughput: %.2fx (aim 0.70x or better)\n", (n > 0 ? h / n : 0) }'
