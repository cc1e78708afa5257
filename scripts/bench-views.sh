#!/usr/bin/env bash
# Measures view requests end to end: the extension served by isapi-host (through the extension
# shim, in one process) with the test handler library answering at once, on a fixture tree with
# slapd and a file share, driven by 200 browsers from a second process:
#   - 200 views at once of 200 new documents (fetched from the share, queued, converted);
#   - the same 200 again (answered from the caches: sent to the converted pages);
#   - 50 new documents one after another.
# Prints per round the throughput, p50 and p99 latency and what the answers said (per error);
# the host process's RSS; the handler's time per conversion; and the pipeline's time per view
# beyond the handler's (a sequential view's latency less the handler's mean time; the aim is
# under 5 ms).
#
# Not part of CI. Builds the default preset first. The two processes are the disabled tests of
# tests/extension/pipeline/BenchViews.cpp, meeting in a scratch folder.
#
# Then the first view after start: a copy of the default tree (its own ports and directory, so
# the run command may serve meanwhile) is served by the run command's server (scripts/serve.sh)
# BENCH_FIRST_STARTS (3) times afresh, and each time the sample letter (a copy of letter.docx,
# the rich view the webmail's links ask for) is viewed once at once after the server prints its
# ready block (a user's quickest first click), then another copy of it (a warm view: a new
# conversion by the helper the first one left running); the user logs in on the webmail page
# right after the block, untimed. Each figure is the view's time to its answer (the conversion
# is done when the view answers), in milliseconds: the median of the starts, and each start's;
# then the first view's median over the warm view's. The aim: the first view within 1.5 times a
# warm one. BENCH_PART=first runs only this part.
set -euo pipefail
cd "$(dirname "$0")/.."

bench_first_view() {
  local root port ldapPort auth starts
  hostPid=""
  work=""
  source scripts/bench-lib.sh
  trap 'bench_stop_host; [[ -n "$work" ]] && rm -rf "$work"' EXIT
  cmake --build build/default -j "$(nproc)" --target qd_serve >/dev/null
  work=$(mktemp -d)
  root="$work/tree"
  ldapPort=$(bench_free_port 127.0.0.2)
  bench_copy_tree "$(realpath build/default/install)" "$root" "$ldapPort"
  port=$(bench_free_port 127.0.0.2)
  sed -i "s|<listen address=\"127.0.0.2\" port=\"8080\"/>|<listen address=\"127.0.0.2\" port=\"$port\"/>|" "$root/isapi-host.xml"
  grep -qF "port=\"$port\"" "$root/isapi-host.xml" || { echo "bench-views: no port to move in isapi-host.xml" >&2; exit 1; }
  starts=${BENCH_FIRST_STARTS:-3}
  # Two copies per start, each converted once: no view finds another's pages.
  for copy in $(seq 2 $((2 * starts + 1))); do cp "$root/samples/letter.docx" "$root/samples/letter-$copy.docx"; done
  (umask 077 && echo 'bench-password' | build/default/host/isapi-host --set-password "$root/var/users" quodeck >/dev/null)
  auth="quodeck:bench-password"

  # view <file name>: the view's time to its answer in ms (fails on an answer that is no wait page).
  view() {
    local name=$1 url fn out
    url=$(printf 'file:\\\\quodeck\\samples\\%s' "$name" | base64 -w0 | sed 's/+/%2B/g; s/\//%2F/g; s/=/%3D/g')
    fn=$(printf '%s' "$name" | base64 -w0 | sed 's/+/%2B/g; s/\//%2F/g; s/=/%3D/g')
    out=$(curl -s -u "$auth" -o "$work/answer" -w '%{http_code} %{time_total}' \
      "http://127.0.0.2:$port/X-Quodeck/Quodeck.srf?cmd=viewattachment&tt=unc&1tig62=2&fn=$fn&URL=$url")
    if [[ "${out%% *}" != 200 ]] || ! grep -q 'cmd/show/file' "$work/answer"; then
      echo "bench-views: the view of $name answered ${out%% *}: $(head -c 300 "$work/answer")" >&2
      exit 1
    fi
    awk -v t="${out#* }" 'BEGIN { printf "%.0f", t * 1000 }'
  }
  # Serves the tree afresh as the run command does, waits for its ready block, and logs the
  # user in once (the webmail page, as a user does before the first click: the first check of a
  # password costs its hashing, which is no view's).
  start_host() {
    rm -rf "$root/var/Temp" "$root/var/engines"
    (umask 077 && mkdir -p "$root/var/Temp")
    : >"$work/serve.out"
    bash scripts/serve.sh build/default/host/isapi-host "$root" "$work/serve.log" >"$work/serve.out" 2>&1 &
    hostPid=$!
    for _ in $(seq 3000); do
      if grep -q '^Ctrl-C stops the server' "$work/serve.out"; then
        curl -s -o /dev/null -u "$auth" "http://127.0.0.2:$port/owa/"
        grep '^Note:' "$work/serve.out" >&2 || true
        return 0
      fi
      kill -0 "$hostPid" 2>/dev/null || break
      sleep 0.05
    done
    echo "bench-views: the server did not start" >&2
    cat "$work/serve.out" "$work/serve.log" >&2
    exit 1
  }
  local first=() warm=() a b n=2
  for _ in $(seq "$starts"); do
    start_host
    a=$(view "letter-$n.docx")
    b=$(view "letter-$((n + 1)).docx")
    n=$((n + 2))
    bench_stop_host
    first+=("$a")
    warm+=("$b")
  done
  median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
  local mfirst mwarm
  mfirst=$(median "${first[@]}")
  mwarm=$(median "${warm[@]}")
  echo "=== the first office view after start, a copy of letter.docx (rich), through the default tree"
  printf 'first view, at once after the ready block: %5d ms  (each start: %s)\n' "$mfirst" "${first[*]}"
  printf 'a warm view (a new conversion):            %5d ms  (each start: %s)\n' "$mwarm" "${warm[*]}"
  awk -v f="$mfirst" -v w="$mwarm" 'BEGIN { printf "first over warm: %.2fx (the aim: at most 1.50x)\n", (w > 0 ? f / w : 0) }'
}

if [[ "${BENCH_PART:-}" == first ]]; then
  cmake --preset default >/dev/null
  bench_first_view
  exit 0
fi

cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null
binary=build/default/tests/e2e/e2e_bench_views

work=$(mktemp -d "${TMPDIR:-/tmp}/qd-benchviews-XXXXXX")
serve_pid=
cleanup() {
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export QD_BENCH_DIR=$work

"$binary" --gtest_also_run_disabled_tests --gtest_filter='BenchViewsTest.DISABLED_Serve' >"$work/serve.log" 2>&1 &
serve_pid=$!
if ! "$binary" --gtest_also_run_disabled_tests --gtest_filter='BenchViewsDriveTest.DISABLED_Drive' >"$work/drive.log" 2>&1; then
  cat "$work/drive.log" "$work/serve.log" >&2
  exit 1
fi
status=0
wait "$serve_pid" || status=$?
serve_pid=
if [ "$status" -ne 0 ]; then
  cat "$work/serve.log" >&2
  exit 1
fi

echo "=== views through isapi-host, test handler answering at once"
grep -E '^(new|cached|  )' "$work/drive.log"
grep -E '^(host|handler):' "$work/serve.log"
awk -v seq="$(cat "$work/sequential-mean-ms")" -v handler="$(cat "$work/handler-mean-ms")" \
  'BEGIN { printf "pipeline: %.3f ms per view beyond the handler (a sequential view %.3f ms, its conversion by the handler %.3f ms)\n", seq - handler, seq, handler }'

( bench_first_view )
