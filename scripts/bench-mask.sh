#!/usr/bin/env bash
# Measures the masker of logged texts (platform/text/LogRedact.h) in one run.
#
# In-process part: the masker's throughput in MB/s (best of five runs) on each hostile shape at
# the head limit (16 KiB: secret-word runs, "%25" runs, JSON member runs, "+" runs, long names,
# Base64 layers, ...) beside ordinary 16 KiB inputs (a webmail query, a view's query, request
# headers, an event's prose), for each entry point, with the bytes it looked at per input byte (a
# disabled test of platform_tests, run on its own). The aim: every hostile shape within a small
# multiple of the ordinary inputs' cost, milliseconds at most. Then the masker as it was before
# it became linear (common/LogRedact.cpp of BENCH_BEFORE, by default the commit before the one
# that moved it to platform/text/) beside the masker of this tree, both compiled alone with -O2,
# on the hostile shapes at 16 KiB: milliseconds per masking of each entry point (Headers: as a
# Referer line; one run when a masking takes over 200 ms, else the best of five).
#
# Host part: the processor time isapi-host spends (user + system, from /proc/<pid>/stat before
# and after) on a request built to be costly to mask, a query of "pwd" 5,000 times and a deep escape
# ("a=" + "pwd"x5000 + "%2525252525252541:", 15 KB, under the 16 KB head limit), sent to the
# default tree with its logs off: to the static start page "/", to "/owa/" without a login (401),
# to "/owa/" logged in, and to the extension; beside an ordinary request to each. Each request is
# sent BENCH_REQUESTS (20) times, one after the other; the figure is the host's milliseconds per
# request. A copy of the default tree serves, its directory beside it, each on a port of its own,
# so the run command may serve meanwhile.
#
# Not part of CI. Knobs: BENCH_PART (all; "lib": the in-process part alone, "before": its
# before-and-now table alone, "host": the host part alone), BENCH_REQUESTS (20), BENCH_BEFORE (a
# commit whose common/LogRedact.cpp is the masker before).
set -euo pipefail
cd "$(dirname "$0")/.."

bench_mask_in_process() {
  cmake --preset default >/dev/null
  cmake --build build/default -j 3 --target platform_tests >/dev/null
  echo "== the masker in process (MB/s, and bytes looked at per input byte)"
  build/default/tests/platform/platform_tests --gtest_also_run_disabled_tests \
    --gtest_filter='LogRedactBench.*' | grep -v '^\[' | sed '/^$/d'
}

bench_mask_before_after() {
  local before out
  before=${BENCH_BEFORE:-$(git rev-list -1 HEAD -- common/LogRedact.cpp)^}
  out=$(mktemp -d)
  mkdir -p "$out/old/common"
  if ! git show "$before:common/LogRedact.cpp" >"$out/old/LogRedact.cpp" 2>/dev/null ||
     ! git show "$before:common/LogRedact.h" >"$out/old/common/LogRedact.h" 2>/dev/null; then
    echo "bench-mask: no common/LogRedact.cpp at $before to compare with" >&2
    rm -rf "$out"
    return 0
  fi
  cat >"$out/bench.cpp" <<'CPP'
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include MASKER_HEADER
std::string Repeated(std::string_view piece, std::size_t size) {
  std::string text;
  while (text.size() < size) text += piece;
  text.resize(size);
  return text;
}
int main() {
  constexpr std::size_t kSize = 16 * 1024;
  struct Input { const char* what; std::string text; };
  const Input inputs[] = {
      {"ordinary: a webmail query", "/owa/?" + Repeated("ae=Item&t=IPM.Note&id=RgAAAAB%2fxR0AAAAJ&a=Open&", kSize - 6)},
      {"hostile: pwd run + deep escape", "a=" + Repeated("pwd", kSize - 20) + "%2525252525252541:"},
      {"hostile: {\"canary\": run", Repeated("{\"canary\":", kSize)},
      {"hostile: %25 run", "a=" + Repeated("%25", kSize - 2) + "41"},
      {"hostile: + run", "a=" + Repeated("+", kSize)},
      {"hostile: long name", Repeated("x", kSize) + "=1"},
      {"hostile: path segments", Repeated("/a", kSize) + ";"},
  };
  struct Entry { const char* name; std::string (*mask)(std::string_view); };
  const Entry entries[] = {{"Parameters", RedactSecretParameters}, {"Url", RedactSecretUrl}, {"Text", RedactSecretText},
                           {"Headers", RedactSecretHeaders}};
  for (const Input& input : inputs) {
    std::printf("%-34s", input.what);
    const std::string referer = "Referer: " + input.text + "\r\n";  // the header block's own reading
    for (const Entry& entry : entries) {
      double best = 1e9;
      for (int run = 0; run < 5; ++run) {
        const auto start = std::chrono::steady_clock::now();
        entry.mask(entry.mask == RedactSecretHeaders ? referer : input.text);
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (best > 200) break;
      }
      std::printf(" %10.2f", best);
    }
    std::printf("\n");
  }
}
CPP
  g++ -std=c++20 -O2 -I"$out/old" -I. -DMASKER_HEADER='"common/LogRedact.h"' "$out/bench.cpp" "$out/old/LogRedact.cpp" \
    platform/text/Base64.cpp -lcrypto -o "$out/before"
  g++ -std=c++20 -O2 -I. -DMASKER_HEADER='"platform/text/LogRedact.h"' "$out/bench.cpp" platform/text/LogRedact.cpp \
    platform/text/Base64.cpp -lcrypto -o "$out/after"
  echo "== the masker before ($(git rev-parse --short "$before")) and now, ms per masking of 16 KiB"
  printf '%-34s %10s %10s %10s %10s\n' "" Parameters Url Text Headers
  paste -d'\n' <("$out/before" | sed 's/^/before /') <("$out/after" | sed 's/^/now    /')
  rm -rf "$out"
}

bench_mask_host() {
  local root port ldapPort auth requests hostCpu
  hostPid=""
  work=""
  source scripts/bench-lib.sh
  trap 'bench_stop_host; [[ -n "$work" ]] && rm -rf "$work"' EXIT
  cmake --build build/default -j 3 --target qd_serve >/dev/null
  work=$(mktemp -d)
  root="$work/tree"
  ldapPort=$(bench_free_port 127.0.0.2)
  bench_copy_tree "$(realpath build/default/install)" "$root" "$ldapPort"
  port=$(bench_free_port 127.0.0.2)
  sed -i "s|<listen address=\"127.0.0.2\" port=\"8080\"/>|<listen address=\"127.0.0.2\" port=\"$port\"/>|" "$root/isapi-host.xml"
  grep -qF "port=\"$port\"" "$root/isapi-host.xml" || { echo "bench-mask: no port to move in isapi-host.xml" >&2; exit 1; }
  (umask 077 && echo 'bench-password' | build/default/host/isapi-host --set-password "$root/var/users" quodeck >/dev/null)
  auth="quodeck:bench-password"
  requests=${BENCH_REQUESTS:-20}

  bash scripts/serve.sh build/default/host/isapi-host "$root" "$work/serve.log" >"$work/serve.out" 2>&1 &
  hostPid=$!
  for _ in $(seq 3000); do
    grep -q '^Ctrl-C stops the server' "$work/serve.out" && break
    kill -0 "$hostPid" 2>/dev/null || break
    sleep 0.05
  done
  if ! grep -q '^Ctrl-C stops the server' "$work/serve.out"; then
    echo "bench-mask: the server did not start" >&2
    cat "$work/serve.out" "$work/serve.log" >&2
    exit 1
  fi
  # The host process itself (serve.sh runs it beside the directory), found by its tree's config.
  hostCpu=$(pgrep -n -f "isapi-host.*$root" || true)
  [[ -n "$hostCpu" ]] || { echo "bench-mask: no isapi-host process of $root" >&2; exit 1; }
  # One login first: the first check of a password costs its hashing, which is no request's.
  curl -s -o /dev/null -u "$auth" "http://127.0.0.2:$port/owa/"

  cpuTicks() { awk '{ print $14 + $15 }' "/proc/$hostCpu/stat"; }
  # cost <curl arguments...>: the host's processor milliseconds per request, and the last status.
  cost() {
    local before after status
    before=$(cpuTicks)
    for _ in $(seq "$requests"); do
      status=$(curl -s -o /dev/null -w '%{http_code}' "$@")
    done
    after=$(cpuTicks)
    awk -v b="$before" -v a="$after" -v n="$requests" -v hz="$(getconf CLK_TCK)" -v s="$status" \
      'BEGIN { printf "%10.1f %7s", (a - b) * 1000 / hz / n, s }'
  }
  local hostile ordinary
  hostile="a=$(printf 'pwd%.0s' $(seq 5000))%2525252525252541:"
  ordinary="ae=Item&t=IPM.Note&id=RgAAAAB%2fxR0AAAAJ&a=Open"
  echo "== isapi-host's processor time per request (ms; logs off; ${requests} requests each; query ${#hostile} bytes)"
  printf '%-28s %18s %18s\n' "where" "hostile ms  status" "ordinary ms status"
  row() {  # row <name> <path> [curl arguments...]
    local name=$1 path=$2
    shift 2
    printf '%-28s %s %s\n' "$name" "$(cost "$@" "http://127.0.0.2:$port$path?$hostile")" \
      "$(cost "$@" "http://127.0.0.2:$port$path?$ordinary")"
  }
  row "static /" "/"
  row "/owa/ anonymous" "/owa/"
  row "/owa/ logged in" "/owa/" -u "$auth"
  row "the extension" "/X-Quodeck/Quodeck.srf" -u "$auth"
}

part=${BENCH_PART:-all}
[[ "$part" == all || "$part" == lib ]] && bench_mask_in_process
[[ "$part" == all || "$part" == lib || "$part" == before ]] && bench_mask_before_after
[[ "$part" == all || "$part" == host ]] && bench_mask_host
exit 0
