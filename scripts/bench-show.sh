#!/usr/bin/env bash
# Measures the show command beside static serving, in one run, and prints one table:
#   - show: alice's converted page (registered for her by a real conversion) through isapi-host
#     without a filter and the built extension (cmd/show/file path, Basic login, criterion header);
#   - the same stored page as a static file of the host's site root;
#   - the same file served by nginx.
# Each row: requests per second, p50 and p99 latency (wrk), and the resident memory of the
# serving process(es) after the row's run. The rows go in rounds (show, host static, nginx, then
# again), and the show's throughput as a share of nginx's is the median of the rounds' shares
# (the aim is 0.5x or better): on a machine whose pace drifts, one pair of rows apart in time
# can say either.
#
# The server side is the disabled test ShowBench.DISABLED_Serve of tests/e2e/BenchShow.cpp (the
# e2e product tree in one process); while the show command is not there yet (its answer is not
# the page), the show row says so and the static rows still run.
#
# Not part of CI. Builds the default preset first; installs nginx and wrk when missing (no
# service is started by the install). Knobs: BENCH_SECONDS (10), BENCH_ROUNDS (3), BENCH_CONNECTIONS (64),
# BENCH_THREADS (4, wrk's), BENCH_SERVER_THREADS (4, nginx's worker_processes).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-3}
connections=${BENCH_CONNECTIONS:-64}
threads=${BENCH_THREADS:-4}
serverThreads=${BENCH_SERVER_THREADS:-4}

source scripts/bench-lib.sh
bench_install_tools

cmake --preset default >/dev/null
cmake --build --preset default -j 4 >/dev/null
binary=build/default/tests/e2e/e2e_bench_show

work=$(mktemp -d "${TMPDIR:-/tmp}/qd-benchshow-XXXXXX")
nginxPid=""
cleanup() {
  touch "$work/stop" 2>/dev/null || true
  [[ -n "${BENCH_SERVE_PID:-}" ]] && { wait "$BENCH_SERVE_PID" 2>/dev/null || kill "$BENCH_SERVE_PID" 2>/dev/null || true; }
  [[ -n "$nginxPid" ]] && { kill "$nginxPid" 2>/dev/null; wait "$nginxPid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

bench_serve bench-show "$binary" 'ShowBench.DISABLED_Serve' "$work"
servePid=$BENCH_SERVE_PID
hostPort=$(cat "$work/port")
showPath=$(cat "$work/show-path")
showStatus=$(cat "$work/show-status")
mapfile -t showHeaders <"$work/show-headers"

# nginx on loopback with its own configuration, serving the same stored page.
mkdir -p "$work/site"
chmod 755 "$work" "$work/site"
cp "$(cat "$work/page-file")" "$work/site/page.htm"
chmod 644 "$work/site/page.htm"
nginxPort=$(bench_free_port)
bench_start_nginx "$work/nginx" "$work/site" "$nginxPort" "$serverThreads"
nginxPid=$BENCH_NGINX_PID
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$nginxPort/page.htm" && break
  sleep 0.1
done

# Resident memory in MiB of a process and its children.
rssOf() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)))
  done
  awk -v kb="$total" 'BEGIN { printf "%.1f", kb / 1024 }'
}

measure() { bench_measure "$threads" "$connections" "$seconds" "$@"; }

# CPU time (user + system) of the serving process so far, in clock ticks.
cpuTicks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
ticksPerSecond=$(getconf CLK_TCK)
# System calls per request: strace counts every thread of the server over a fixed count of
# requests sent one after another on one kept-alive connection.
syscallCount=${BENCH_SYSCALL_REQUESTS:-500}
syscallsPerRequest() {
  local url=$1 out="$work/strace.out" args=() i
  shift
  for header in "$@"; do args+=(-H "$header"); done
  for ((i = 0; i < syscallCount; i++)); do args+=("$url"); done
  strace -f -c -o "$out" -p "$servePid" 2>/dev/null &
  local stracePid=$!
  sleep 1
  curl -s "${args[@]}" >/dev/null || true
  kill -INT "$stracePid" 2>/dev/null || true
  wait "$stracePid" 2>/dev/null || true
  awk -v n="$syscallCount" '$NF == "total" { printf "%.1f", $(NF-2) / n }' "$out" 2>/dev/null || printf -- "-"
}

hostRssBefore=$(rssOf "$servePid")
pageBytes=$(stat -c %s "$work/site/page.htm")
row() { printf '%-40s %12s %10s %10s %12s\n' "$@"; }
# The median of its arguments (numbers).
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
echo
echo "page: $pageBytes bytes; $connections connections, ${seconds}s per row, $rounds rounds; wrk threads $threads, nginx workers $serverThreads"
echo "host process at rest: $hostRssBefore MiB resident"
row "case" "requests/s" "p50 ms" "p99 ms" "RSS MiB"
# The show counts only when it answered the page itself (the document's first line in it).
showValid=0
if [[ "$showStatus" == 200 ]] && grep -q "Line 0 of the benchmark document" "$work/show-body"; then showValid=1; fi
wrkHeaders=()
for header in "${showHeaders[@]}"; do wrkHeaders+=(-H "$header"); done
showRatios=() hostRatios=() showRates=()
showTicks=0 showRequests=0 hostTicks=0 hostRequests=0
# The rows go in rounds, each one after the other, so that a change of the machine's pace
# weighs on the show and nginx alike; the ratios are each round's, and their median is the figure.
for ((round = 1; round <= rounds; round++)); do
  showRps=0
  if ((showValid)); then
    before=$(cpuTicks "$servePid")
    read -r showRps show50 show99 showBad < <(measure "${wrkHeaders[@]}" "http://127.0.0.1:$hostPort$showPath")
    showTicks=$((showTicks + $(cpuTicks "$servePid") - before))
    showRequests=$(awk -v a="$showRequests" -v r="$showRps" -v s="$seconds" 'BEGIN { printf "%.0f", a + r * s }')
    showRates+=("$showRps")
    row "isapi-host + extension, show ($round)" "$showRps" "$show50" "$show99" "$(rssOf "$servePid")"
    ((showBad == 0)) || echo "  ($showBad answers were not 2xx)"
  else
    row "isapi-host + extension, show ($round)" "-" "-" "-" "-"
  fi
  before=$(cpuTicks "$servePid")
  read -r hostRps host50 host99 _ < <(measure "http://127.0.0.1:$hostPort/page.htm")
  hostTicks=$((hostTicks + $(cpuTicks "$servePid") - before))
  hostRequests=$(awk -v a="$hostRequests" -v r="$hostRps" -v s="$seconds" 'BEGIN { printf "%.0f", a + r * s }')
  row "isapi-host, static ($round)" "$hostRps" "$host50" "$host99" "$(rssOf "$servePid")"
  read -r nginxRps nginx50 nginx99 _ < <(measure "http://127.0.0.1:$nginxPort/page.htm")
  row "nginx, static ($round)" "$nginxRps" "$nginx50" "$nginx99" "$(rssOf "$nginxPid")"
  showRatios+=("$(awk -v s="$showRps" -v n="$nginxRps" 'BEGIN { printf "%.3f", (n > 0 ? s / n : 0) }')")
  hostRatios+=("$(awk -v h="$hostRps" -v n="$nginxRps" 'BEGIN { printf "%.3f", (n > 0 ? h / n : 0) }')")
done
((showValid)) || echo "  (the show answered $showStatus without the page before the run: not measured)"
echo "show/nginx per round: ${showRatios[*]}"
awk -v s="$(median "${showRatios[@]}")" -v h="$(median "${hostRatios[@]}")" 'BEGIN {
  printf "show/nginx: %.2fx, the median of the rounds (aim 0.50x or better); host static/nginx: %.2fx\n", s, h }'
showCpu="-"
((showValid)) && showCpu=$(awk -v t="$showTicks" -v hz="$ticksPerSecond" -v n="$showRequests" 'BEGIN { printf "%.0f", (n > 0 ? t / hz * 1e6 / n : 0) }')
hostCpu=$(awk -v t="$hostTicks" -v hz="$ticksPerSecond" -v n="$hostRequests" 'BEGIN { printf "%.0f", (n > 0 ? t / hz * 1e6 / n : 0) }')
echo "CPU per request (server process, user + system, over the rounds): show $showCpu µs; host static $hostCpu µs"
showRps=0
((showValid)) && showRps=$(median "${showRates[@]}")
if command -v strace >/dev/null; then
  showCalls="-"
  [[ "$showRps" != 0 ]] && showCalls=$(syscallsPerRequest "http://127.0.0.1:$hostPort$showPath" "${showHeaders[@]}")
  echo "system calls per request (strace -c over $syscallCount on one connection): show $showCalls; host static $(syscallsPerRequest "http://127.0.0.1:$hostPort/page.htm")"
fi
