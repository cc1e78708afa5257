#!/usr/bin/env bash
# Measures how long one user waits for a letter while another user floods the pipeline, with one
# user's share (setting 86) at 100 (one user may take every thread and every queue place, the
# behaviour before the share) and at the default 50.
#
# A copy of the default install tree serves, with its own directory, on ports of its own chosen
# at run time (127.0.0.2), so the run command may serve meanwhile. Its users file holds three
# users: "quodeck", whom the sample share allows, and "reader" and "warmer", whom the copy's
# platform.xml allows there too. Into the copy's sample share go copies of a small .odt
# document of 1,000 nested tables (about 1 KB; the general engine's office helper spends
# seconds on one, up to its time limit, and ends with the fallback page), and copies of the
# sample letter, each under a name of its own (a view of a name converted before would be
# answered from the cache).
#
# Per setting (the host restarted with the copy's SWSettings.xml carrying item 86): "quodeck"
# keeps BENCH_FLOODS views in flight at once, each of a distinct copy of the nested document and
# each replaced by a view of a fresh copy when answered (after a busy answer, a second later, as
# a user pressing Retry would); once the flood has run for BENCH_SETTLE seconds, "reader" views
# the letter BENCH_TRIES times, one after the other, and each figure is the time to its first
# page: the view (answered with the wait page once converted) plus the show of the page the wait
# page sends the browser to. Beside them the letter's times on the idle host, and what the
# flood's views were answered. Each conversion thread has started its office helper (warm_threads)
# before anything is timed. Every curl is bounded (--max-time 90). Not part of CI; builds only
# qd_serve. About three minutes. Knobs: BENCH_FLOODS (40), BENCH_TRIES (5), BENCH_SETTLE (10).
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/bench-lib.sh
source scripts/default-directory.sh

maxTime=90
floods=${BENCH_FLOODS:-40}
tries=${BENCH_TRIES:-5}
settle=${BENCH_SETTLE:-10}
hostPid=""
slapd_pid=""
work=""
floodPids=()
stop_host() {
  if [[ -n "$hostPid" ]]; then
    kill "$hostPid" 2>/dev/null || true
    wait "$hostPid" 2>/dev/null || true
  fi
  hostPid=""
}
stop_floods() {
  local pid
  for pid in "${floodPids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${floodPids[@]}"; do wait "$pid" 2>/dev/null || true; done
  floodPids=()
}
# The clean-up is whole before anything it cleans up exists.
trap 'stop_floods; stop_host; stop_directory; [[ -n "$work" ]] && rm -rf "$work"' EXIT

export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
cmake --preset default >/dev/null
cmake --build build/default -j 4 --target qd_serve >/dev/null
built=$(realpath build/default/install)
hostBinary=$(realpath build/default/host/isapi-host)
work=$(mktemp -d "${TMPDIR:-/tmp}/qd-benchshare-XXXXXX")
root="$work/tree"
bench_copy_tree "$built" "$root" "$(bench_free_port 127.0.0.2)"

# Two users; the second may read the sample share too.
(umask 077 && mkdir -p "$root/var")
echo 'bench-quodeck' | "$hostBinary" --set-password "$root/var/users" quodeck >/dev/null
echo 'bench-reader' | "$hostBinary" --set-password "$root/var/users" reader >/dev/null
echo 'bench-warmer' | "$hostBinary" --set-password "$root/var/users" warmer >/dev/null
if ! grep -qF '<allow user="QUODECK\quodeck"/>' "$root/platform.xml"; then
  echo "bench-share: $root/platform.xml does not allow QUODECK\\quodeck on the sample share" >&2
  exit 1
fi
perl -pi -e 's|(\s*)<allow user="QUODECK\\quodeck"/>|$&\n$1<allow user="QUODECK\\reader"/>\n$1<allow user="QUODECK\\warmer"/>|' "$root/platform.xml"

# The documents: the flood's (1,000 nested tables; copied under a fresh name for every view)
# and the letter under fresh names.
python3 - "$work/nested.odt" <<'PY'
import sys, zipfile
NS = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
      'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
      'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"')
body = ("<table:table><table:table-column/><table:table-row><table:table-cell>" * 1000 + "<text:p>deep</text:p>" +
        "</table:table-cell></table:table-row></table:table>" * 1000)
content = (f'<?xml version="1.0" encoding="UTF-8"?><office:document-content {NS} office:version="1.2">'
           f'<office:body><office:text>{body}</office:text></office:body></office:document-content>')
manifest = ('<?xml version="1.0" encoding="UTF-8"?>'
            '<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.2">'
            '<manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.text"/>'
            '<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/></manifest:manifest>')
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.oasis.opendocument.text", compress_type=zipfile.ZIP_STORED)
    z.writestr("META-INF/manifest.xml", manifest)
    z.writestr("content.xml", content)
PY
for setting in idle 100 50; do
  for user in quodeck reader warmer; do cp "$root/samples/letter.docx" "$root/samples/letter-warm-$setting-$user.docx"; done
done
for setting in idle 100 50; do
  for ((t = 0; t < tries; t++)); do cp "$root/samples/letter.docx" "$root/samples/letter-$setting-$t.docx"; done
done
docSize=$(stat -c %s "$work/nested.odt")

cp "$root/Quodeck/Settings/SWSettings.xml" "$work/SWSettings.xml"
port=$(bench_free_port 127.0.0.2)
sed -i "s|<listen address=\"127.0.0.2\" port=\"8080\"/>|<listen address=\"127.0.0.2\" port=\"$port\"/>|" "$root/isapi-host.xml"
grep -qF "port=\"$port\"" "$root/isapi-host.xml" || { echo "bench-share: no listen port to move in isapi-host.xml" >&2; exit 1; }
origin="http://127.0.0.2:$port"

# start_host <setting 86>: the copy's host with item 86 in its settings.
start_host() {
  sed "s|</GENERALSETTINGS>|  <ITEM ID=\"86\" DESCR=\"one user's share of a pool's threads (percent)\" VALUE=\"$1\"/>\n  </GENERALSETTINGS>|" \
    "$work/SWSettings.xml" >"$root/Quodeck/Settings/SWSettings.xml"
  "$hostBinary" --config "$root/isapi-host.xml" >>"$work/host.log" 2>&1 &
  hostPid=$!
  for _ in $(seq 150); do
    curl -s -o /dev/null --max-time 2 "$origin/" && return 0
    kill -0 "$hostPid" 2>/dev/null || break
    sleep 0.1
  done
  echo "bench-share: the host does not answer" >&2
  cat "$work/host.log" >&2
  exit 1
}

# The view address of a sample share document.
viewPath() {
  python3 - "$1" <<'PY'
import base64, sys, urllib.parse
name = sys.argv[1]
b = lambda s: urllib.parse.quote(base64.b64encode(s.encode()).decode(), safe="")
print("/X-Quodeck/Quodeck.srf?cmd=viewattachment&tt=unc&fn=%s&URL=%s" % (b(name), b("file:\\\\quodeck\\samples\\" + name)))
PY
}

# The view address of a sample share document, without an interpreter (the flood asks for many).
b64url() { printf '%s' "$1" | base64 -w0 | sed 's/+/%2B/g; s|/|%2F|g; s/=/%3D/g'; }
quickViewPath() {
  printf '/X-Quodeck/Quodeck.srf?cmd=viewattachment&tt=unc&fn=%s&URL=%s' "$(b64url "$1")" \
    "$(b64url "file:\\\\quodeck\\samples\\$1")"
}

# flood <setting> <worker>: views fresh copies of the nested document as "quodeck", one at a
# time, until $work/stop-<setting> exists; one line per answer into $work/flood-<setting>-<worker>:
# "page" (the wait page for a converted page), "busy" (the busy answer), or the text the answer
# page shows (an expiry, an error), else "no answer".
flood() {
  local setting=$1 worker=$2 n=0 name out answer text
  out="$work/flood-$setting-$worker"
  answer="$work/answer-$setting-$worker"
  while [[ ! -e "$work/stop-$setting" ]]; do
    name="nested-$setting-$worker-$n.odt"
    n=$((n + 1))
    cp "$work/nested.odt" "$root/samples/$name"
    rm -f "$answer"
    curl -s -u quodeck:bench-quodeck --max-time "$maxTime" -o "$answer" "$origin$(quickViewPath "$name")" || true
    if grep -q "The server is busy" "$answer" 2>/dev/null; then
      echo busy >>"$out"
      sleep 1
    elif grep -q -e "/cmd/show/file/" "$answer" 2>/dev/null; then
      echo page >>"$out"
    else
      text=$(grep -o 'g_szServerIsBusyText = "[^"]*' "$answer" 2>/dev/null | head -1 | cut -d'"' -f2 | cut -c1-50)
      echo "${text:-no answer}" >>"$out"
    fi
  done
}

# view <user:password> <document> <answer file>: the view and, when its wait page sends on to a
# converted page, the show of that page. Prints the seconds to the first page, or "no page"
# with what the view answered.
view() {
  local login=$1 name=$2 out=$3 start end address
  start=$(date +%s.%N)
  curl -s -u "$login" --max-time "$maxTime" -o "$out" "$origin$(viewPath "$name")" || true
  address=$(python3 - "$out" "$origin" <<'PY'
import re, sys
page = open(sys.argv[1], encoding="utf-8", errors="replace").read()
m = re.search(r"(?:window\.location\.href = |var zbAddress = )'([^']*)'", page)
if m:
    a = re.sub(r"\\x([0-9A-Fa-f]{2})|\\u([0-9A-Fa-f]{4})|\\(.)",
               lambda g: chr(int(g.group(1) or g.group(2), 16)) if (g.group(1) or g.group(2)) else g.group(3), m.group(1))
    print(a[len(sys.argv[2]):] if a.startswith(sys.argv[2]) else a)
PY
)
  if [[ "$address" != */cmd/show/file/* ]]; then
    local text
    text=$(grep -o 'g_szServerIsBusyText = "[^"]*' "$out" 2>/dev/null | head -1 | cut -d'"' -f2 | cut -c1-60)
    [[ -n "$text" ]] || text=$(sed 's/<[^>]*>/ /g' "$out" | tr -s ' \n' ' ' | cut -c1-100)
    printf 'no page (%s)\n' "$text"
    return 0
  fi
  if ! curl -sf -u "$login" --max-time "$maxTime" -o "$out.page" "$origin$address"; then
    echo "no page (the show of $address failed)"
    return 0
  fi
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f s\n", e - s }'
}

start_directory "$root" >/dev/null

# warm_threads <name>: each conversion thread starts its office helper at its first office
# document, so before anything is timed three users (each may hold a thread, whatever the
# share) view a letter at once, and each of the fast pool's three threads has converted one.
warm_threads() {
  local user pids=()
  for user in quodeck reader warmer; do
    view "$user:bench-$user" "letter-warm-$1-$user.docx" "$work/letter-warm-$1-$user" >/dev/null &
    pids+=($!)
  done
  wait "${pids[@]}"
}

# run_setting <setting 86>: the flood of "quodeck" and the letters of "reader"; prints the
# letters' times, separated by "; ".
run_setting() {
  local setting=$1 i
  start_host "$setting"
  warm_threads "$setting"
  for ((i = 0; i < floods; i++)); do
    flood "$setting" "$i" &
    floodPids+=($!)
  done
  sleep "$settle"
  letters "$setting"
  touch "$work/stop-$setting"
  wait "${floodPids[@]}" 2>/dev/null || true
  floodPids=()
  stop_host
}

# The flood's answers at <setting>: pages, busy answers and others.
flood_summary() {
  cat "$work"/flood-"$1"-* 2>/dev/null | sort | uniq -c | sed 's/^ *//' | tr '\n' ';' | sed 's/;$//; s/;/; /g'
}

# letters <name>: "reader"'s letters, one after the other; their times separated by "; ".
letters() {
  local i times=()
  for ((i = 0; i < tries; i++)); do
    times+=("$(view reader:bench-reader "letter-$1-$i.docx" "$work/letter-$1-$i" | tr ';' ',')")
  done
  local IFS=';'
  echo "${times[*]}" | sed 's/;/; /g'
}

# The median of a "; "-separated list of "<n> s" figures; "no page" when any try had none.
median() {
  if [[ "$1" == *"no page"* ]]; then
    echo "no page"
    return
  fi
  tr ';' '\n' <<<"$1" | awk '{ print $1 + 0 }' | sort -n |
    awk '{ v[n++] = $1 } END { printf "%.2f s", n % 2 ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2 }'
}

start_host 100
warm_threads idle
idle=$(letters idle)
stop_host
at100=$(run_setting 100)
at50=$(run_setting 50)

echo "== a user's view of the sample letter to its first page, while another user keeps $floods views of"
echo "   documents of 1,000 nested tables ($docSize bytes each) in flight; $tries tries each, --max-time $maxTime"
printf '%-28s %s\n' "idle host:" "median $(median "$idle"): $idle"
printf '%-28s %s\n' "setting 86 at 100 (before):" "median $(median "$at100"): $at100"
printf '%-28s %s\n' "setting 86 at 50 (default):" "median $(median "$at50"): $at50"
for setting in 100 50; do
  echo "the flood's answers at $setting: $(flood_summary "$setting")"
done
