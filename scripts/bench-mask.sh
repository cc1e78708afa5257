#!/usr/bin/env bash
# Measures the masker of logged texts (platform/text/LogRedact.h, with the system's names of
# common/LogRedact.h) in one run. Every part first prints the processors and the load average.
#
# In-process part: the masker's throughput in MB/s (best of five runs) on each hostile shape at
# the head limit (16 KiB: secret-word runs, "%25" runs, JSON member runs, "+" runs, long names,
# Base64 layers, ...) beside ordinary 16 KiB inputs (a webmail query, a view's query, request
# headers, an event's prose), for each entry point, with the bytes it looked at per input byte (a
# disabled test of common_tests, run on its own). The aim: every hostile shape within a small
# multiple of the ordinary inputs' cost, milliseconds at most. Then the masker of BENCH_BEFORE (by
# default the commit before the one that moved it to platform/text/, the masker before it became
# linear) beside the masker of this tree, both compiled alone with -O2: on the hostile shapes at
# 16 KiB, milliseconds per masking of each entry point (Headers: as a Referer line; one run when a
# masking takes over 200 ms, else the best of five); then, per entry point, the case-insensitive
# search's inputs (1 MiB of upper-case and of lower-case letters before a "=", an address of 64
# and 256 KiB of them), 16 KiB of harmless Referer lines and a 14.8 KB query of costly harmless
# values, each with its milliseconds, the bytes it looked at per input byte ("-" for a masker that
# does not count), and the masks it wrote when masking once and when masking its own output again.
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
# before-and-now tables alone, "host": the host part alone), BENCH_REQUESTS (20), BENCH_BEFORE (a
# commit whose masker is the one before: its common/LogRedact.* and platform/text/LogRedact.*,
# whichever it has, with its platform/text/ci_string.h).
set -euo pipefail
cd "$(dirname "$0")/.."

bench_machine() {
  echo "== $(nproc) processors; load average $(uptime | sed 's/.*load average: //')"
}

bench_mask_in_process() {
  cmake --preset default >/dev/null
  cmake --build build/default -j 3 --target common_tests >/dev/null
  bench_machine
  echo "== the masker in process (MB/s, and bytes looked at per input byte)"
  build/default/tests/common/common_tests --gtest_also_run_disabled_tests \
    --gtest_filter='LogRedactBench.*' | grep -v '^\[' | sed '/^$/d'
}

bench_mask_before_after() {
  local before out file sources
  before=${BENCH_BEFORE:-$(git rev-list -1 HEAD -- common/LogRedact.cpp)^}
  out=$(mktemp -d)
  sources=()
  for file in common/LogRedact.h common/LogRedact.cpp platform/text/LogRedact.h platform/text/LogRedact.cpp \
    platform/text/ci_string.h abi/SecretNames.h; do
    mkdir -p "$out/old/$(dirname "$file")"
    if git show "$before:$file" >"$out/old/$file" 2>/dev/null; then
      [[ "$file" == *.cpp ]] && sources+=("$out/old/$file")
    else
      rm -f "$out/old/$file"
    fi
  done
  if [[ ! -f "$out/old/common/LogRedact.h" || ${#sources[@]} -eq 0 ]]; then
    echo "bench-mask: no masker at $before to compare with" >&2
    rm -rf "$out"
    return 0
  fi
  cat >"$out/bench.cpp" <<'CPP'
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include "common/LogRedact.h"
// The counter of the bytes a masking looked at, where the masker has one.
std::uint64_t RedactSecretBytesLookedAt() noexcept __attribute__((weak));
std::string Repeated(std::string_view piece, std::size_t size) {
  std::string text;
  while (text.size() < size) text += piece;
  text.resize(size);
  return text;
}
std::size_t Masks(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = text.find("*****"); at != std::string_view::npos; at = text.find("*****", at + 5)) ++count;
  return count;
}
// Milliseconds of one masking (the best of five, or one run when it takes over 200 ms).
double Millis(std::string (*mask)(std::string_view), const std::string& text) {
  double best = 1e9;
  for (int run = 0; run < 5; ++run) {
    const auto start = std::chrono::steady_clock::now();
    mask(text);
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (best > 200) break;
  }
  return best;
}
// "=", "/", "+" and "%" as a query escapes them.
std::string Escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c == '=' ? "%3D" : c == '/' ? "%2F" : c == '+' ? "%2B" : c == '%' ? "%25" : std::string(1, c);
  }
  return out;
}
std::string Base64(std::string_view bytes) {
  static const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += letters[(n >> 18) & 63];
    out += letters[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? letters[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? letters[n & 63] : '=';
  }
  return out;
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
      std::printf(" %10.2f", Millis(entry.mask, entry.mask == RedactSecretHeaders ? referer : input.text));
    }
    std::printf("\n");
  }
  // Harmless values that cost a little more than their share of a budget shared by a whole query.
  std::string costly = "?>>?a+b=c&x=1";
  for (int layer = 0; layer < 4; ++layer) costly = Escaped(Escaped(Base64(costly + "+")));
  std::string query;
  while (query.size() + costly.size() + 3 <= 14800) query += "a=" + costly + "&";
  query += "z=1";
  const Input sized[] = {
      {"Parameters: a=, 1 MiB of A, =1", "a=" + std::string(1 << 20, 'A') + "=1"},
      {"Parameters: a=, 1 MiB of a, =1", "a=" + std::string(1 << 20, 'a') + "=1"},
      {"Text: 1 MiB of A, =1", std::string(1 << 20, 'A') + "=1"},
      {"Text: 1 MiB of a, =1", std::string(1 << 20, 'a') + "=1"},
      {"Url: /, 64 KiB of A, =1", "/" + std::string(64 << 10, 'A') + "=1"},
      {"Url: /, 256 KiB of A, =1", "/" + std::string(256 << 10, 'A') + "=1"},
      {"Headers: 16 KiB of Referer lines", Repeated("Referer: /x?a=1&b=2\r\n", 16 << 10)},
      {"Parameters: 14.8 KB of costly values", query},
  };
  std::printf("%-40s %10s %10s %8s %8s\n", "", "ms", "looked/B", "masks", "again");
  for (const Input& input : sized) {
    const std::string_view name(input.what);
    const Entry& entry = *std::find_if(std::begin(entries), std::end(entries),
                                       [&](const Entry& e) { return name.starts_with(e.name); });
    const std::uint64_t before = RedactSecretBytesLookedAt ? RedactSecretBytesLookedAt() : 0;
    const std::string once = entry.mask(input.text);
    const std::uint64_t looked = RedactSecretBytesLookedAt ? RedactSecretBytesLookedAt() - before : 0;
    const double ms = Millis(entry.mask, input.text);
    std::printf("%-40s %10.2f ", input.what, ms);
    if (RedactSecretBytesLookedAt) {
      std::printf("%10.1f", static_cast<double>(looked) / input.text.size());
    } else {
      std::printf("%10s", "-");
    }
    std::printf(" %8zu %8zu\n", Masks(once), Masks(entry.mask(once)));
  }
}
CPP
  g++ -std=c++20 -O2 -I"$out/old" -I. "$out/bench.cpp" "${sources[@]}" platform/text/Base64.cpp -lcrypto \
    -o "$out/before"
  g++ -std=c++20 -O2 -I. "$out/bench.cpp" common/LogRedact.cpp platform/text/LogRedact.cpp platform/text/Base64.cpp \
    -lcrypto -o "$out/after"
  bench_machine
  echo "== the masker before ($(git rev-parse --short "$before")) and now, ms per masking of 16 KiB"
  printf '%-34s %10s %10s %10s %10s\n' "" Parameters Url Text Headers
  paste -d'\n' <("$out/before" | sed -n '1,/^ /p' | sed '$d' | sed 's/^/before /') \
    <("$out/after" | sed -n '1,/^ /p' | sed '$d' | sed 's/^/now    /')
  echo "== before ($(git rev-parse --short "$before")) and now: larger inputs, and masking the masked text again"
  paste -d'\n' <("$out/before" | sed -n '/^ /,$p' | sed 's/^/before /') \
    <("$out/after" | sed -n '/^ /,$p' | sed 's/^/now    /')
  rm -rf "$out"
}

bench_mask_host() {
  local root port ldapPort auth requests hostCpu
  hostPid=""
  work=""
  source scripts/bench-lib.sh
  trap 'bench_stop_host; [[ -n "$work" ]] && rm -rf "$work"' EXIT
  cmake --build build/default -j 3 --target qd_serve >/dev/null
  bench_machine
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
