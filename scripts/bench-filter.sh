#!/usr/bin/env bash
# Measures the filter's response side in one run.
#
# Host part: requests per second and p99 (wrk) of isapi-host serving the stand-in webmail page of
# the default tree (www/owa/index.html, padded to about 30 KiB) behind its Basic login, three
# ways: without the filter; with the filter and a URL no worker takes (/plain/); and with the
# example worker rewriting the page (/owa/: the page is held, parsed and sent with the worker's
# script). Aims: the rewritten page at 0.5x the filter-less host or better, the unsubscribed URL
# at 0.9x or better. A copy of the default tree serves, with its directory beside it, each on
# a port of its own, so the run command may serve meanwhile. Knobs:
# BENCH_SECONDS (10), BENCH_CONNECTIONS (64), BENCH_THREADS (4, wrk's), BENCH_PART (host: the
# host part alone).
#
# In-process part: the raw-data step's own time to buffer a page in 8 KiB blocks, parse it and
# rebuild it, for pages of 30 KiB and 1 MiB with 1 and 100 instructions, beside a plain memcpy of
# the same bytes (a disabled test of filter_pipeline_tests, run on its own). Each figure is the
# best of several runs, in microseconds; "xmemcpy" is buffering, parsing and rebuilding together
# as a multiple of the memcpy. The aim: buffering and rebuilding 1 MiB within 4x the memcpy.
# Then the whole raw-data step (Notify, as the host calls it) over a chunked answer of 40,000 and
# 160,000 one-byte chunks, each chunk its own block, beside the same bytes with a Content-Length
# in as many blocks, in milliseconds; the aim: the chunked answer within 3x.
#
# Not part of CI.
set -euo pipefail
cd "$(dirname "$0")/.."

bench_filter_in_process() {
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
  cmake --preset default >/dev/null
  cmake --build build/default -j 3 --target filter_pipeline_tests >/dev/null
  echo "== the raw-data step in process (microseconds)"
  build/default/tests/filter/pipeline/filter_pipeline_tests --gtest_also_run_disabled_tests \
    --gtest_filter='RawDataBench.*:RawDataStepBench.*' | grep -v '^\[' | grep -v '^XML document' | sed '/^$/d'
}

bench_filter_host() {
  local built root users page port auth
  hostPid=""
  slapd_pid=""
  work=""
  source scripts/bench-lib.sh
  source scripts/default-directory.sh
  # The clean-up is whole before anything it cleans up exists.
  trap 'bench_stop_host; stop_directory; [[ -n "$work" ]] && rm -rf "$work"' EXIT
  bench_install_tools
  # What the default tree serves, as the run command builds it.
  cmake --build build/default -j "$(nproc)" --target qd_serve >/dev/null
  built=$(realpath build/default/install)
  work=$(mktemp -d)
  root="$work/tree"
  bench_copy_tree "$built" "$root" "$(bench_free_port 127.0.0.2)"

  # The site: the tree's pages, the webmail page padded to about 30 KiB with a message body,
  # and the same page again where no worker subscribes.
  cp -r "$root/www" "$work/site"
  page="$work/site/owa/index.html"
  python3 - "$page" <<'PY'
import sys
path = sys.argv[1]
text = open(path, encoding="utf-8").read()
filler = "".join("<p>Line %d of the message body, as a long mail has many of them.</p>\n" % i for i in range(1000))
need = max(0, 30 * 1024 - len(text.encode()))
text = text.replace("</body>", filler[:need] + "</body>", 1)
open(path, "w", encoding="utf-8").write(text)
PY
  mkdir -p "$work/site/plain"
  cp "$page" "$work/site/plain/index.html"

  users="$work/users"
  echo 'bench-password' | build/default/host/isapi-host --set-password "$users" bench >/dev/null
  auth="Authorization: Basic $(printf 'bench:bench-password' | base64 -w0)"
  start_directory "$root" >/dev/null

  port=$(bench_free_port 127.0.0.2)
  start_host() {  # start_host <with the filter: 0|1>
    local filters=""
    [[ "$1" == 1 ]] && filters='<filters><filter path="Tervalis/bin/x64/Tervalis.so"/></filters>'
    printf '%s\n' "<isapiHost>" \
      "  <listen address=\"127.0.0.2\" port=\"$port\"/>" \
      "  <installRoot path=\"$root\"/>" \
      "  <siteRoot path=\"$work/site\"/>" \
      "  <appPool id=\"DefaultAppPool\"/>" \
      "  $filters" \
      "  <authentication>" \
      "    <path prefix=\"/owa\" scheme=\"basicUsers\" usersFile=\"$users\" realm=\"Quodeck\"/>" \
      "    <path prefix=\"/plain\" scheme=\"basicUsers\" usersFile=\"$users\" realm=\"Quodeck\"/>" \
      "  </authentication>" \
      "</isapiHost>" >"$work/host.xml"
    build/default/host/isapi-host --config "$work/host.xml" >"$work/host.log" 2>&1 &
    hostPid=$!
    for _ in $(seq 100); do
      curl -sf -o /dev/null -H "$auth" "http://127.0.0.2:$port/plain/" && return 0
      sleep 0.1
    done
    echo "bench-filter: the host does not answer" >&2
    cat "$work/host.log" >&2
    exit 1
  }
  measure() { bench_measure "${BENCH_THREADS:-4}" "${BENCH_CONNECTIONS:-64}" "${BENCH_SECONDS:-10}" -H "$auth" "$@"; }

  local plainRps plain99 bareRps bare99 rewrittenRps rewritten99 size
  start_host 0
  read -r plainRps _ plain99 _ < <(measure "http://127.0.0.2:$port/owa/")
  bench_stop_host
  start_host 1
  if ! curl -sf -H "$auth" "http://127.0.0.2:$port/owa/" | grep -q 'viewer-links.js'; then
    echo "bench-filter: the filter did not rewrite /owa/" >&2
    exit 1
  fi
  size=$(curl -sf -H "$auth" "http://127.0.0.2:$port/owa/" | wc -c)
  read -r bareRps _ bare99 _ < <(measure "http://127.0.0.2:$port/plain/")
  read -r rewrittenRps _ rewritten99 _ < <(measure "http://127.0.0.2:$port/owa/")
  bench_stop_host

  echo "== the host serving the webmail page ($size bytes rewritten; ${BENCH_CONNECTIONS:-64} connections, ${BENCH_SECONDS:-10}s)"
  printf '%-44s %12s %10s %8s\n' "case" "requests/s" "p99 ms" "x plain"
  printf '%-44s %12s %10s %8s\n' "no filter" "$plainRps" "$plain99" "1.00"
  awk -v r="$bareRps" -v p="$bare99" -v b="$plainRps" \
    'BEGIN { printf "%-44s %12s %10s %8.2f (aim 0.90)\n", "filter, URL no worker takes", r, p, r / b }'
  awk -v r="$rewrittenRps" -v p="$rewritten99" -v b="$plainRps" \
    'BEGIN { printf "%-44s %12s %10s %8.2f (aim 0.50)\n", "filter, example worker rewriting the page", r, p, r / b }'
}

[[ "${BENCH_PART:-all}" == host ]] || bench_filter_in_process
bench_filter_host
