#!/usr/bin/env bash
# Measures how long one user waits for a letter while another user floods the conversion pool,
# with one user's share of a pool's threads (setting 86) at 100 (one user may take every thread,
# the behaviour before the share) and at the default 50.
#
# A copy of the default install tree serves, with its own directory, on ports of its own chosen
# at run time (127.0.0.2), so the run command may serve meanwhile. Its users file holds two users:
# "quodeck", whom the sample share allows, and "reader", whom the copy's platform.xml allows
# there too. Into the copy's sample share go six small .docx documents of 1,000 nested tables
# each (about 1 KB; the general engine's office helper spends seconds on one, up to its time
# limit, and ends with the fallback page), and copies of the sample letter under names of their
# own (a view of a name converted before would be answered from the cache).
#
# Per setting (the host restarted with the copy's SWSettings.xml carrying item 86): "quodeck"
# starts the six views at once, then "reader" views the letter, and the figure is the time to
# its first page: the view (answered with the wait page once converted) plus the show of the
# page the wait page sends the browser to. Beside them the letter's time on the idle host (after
# one warm-up view). Each waits for the flood's views to end before the host stops. Every curl
# is bounded (--max-time 90). Not part of CI; builds only qd_serve. About two minutes. Knob:
# BENCH_FLOODS (6), the flood's views.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/bench-lib.sh
source scripts/default-directory.sh

maxTime=90
floods=${BENCH_FLOODS:-6}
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
if ! grep -qF '<allow user="QUODECK\quodeck"/>' "$root/platform.xml"; then
  echo "bench-share: $root/platform.xml does not allow QUODECK\\quodeck on the sample share" >&2
  exit 1
fi
perl -pi -e 's|(\s*)<allow user="QUODECK\\quodeck"/>|$&\n$1<allow user="QUODECK\\reader"/>|' "$root/platform.xml"

# The documents: the flood's (1,000 nested tables each) and the letter under fresh names.
python3 - "$root/samples" "$floods" <<'PY'
import sys, zipfile
folder, count = sys.argv[1], int(sys.argv[2])
W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
body = "<w:tbl><w:tr><w:tc>" * 1000 + "<w:p><w:r><w:t>deep</w:t></w:r></w:p>" + \
    "</w:tc></w:tr></w:tbl><w:p/></w:tc></w:tr></w:tbl>" * 999 + "</w:tc></w:tr></w:tbl>"
document = f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document {W}><w:body>{body}<w:p/></w:body></w:document>'
types = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
         '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
         '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
         '<Default Extension="xml" ContentType="application/xml"/>'
         '<Override PartName="/word/document.xml" '
         'ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
rels = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
        '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" '
        'Target="word/document.xml"/></Relationships>')
for setting in ("100", "50"):
    for i in range(count):
        with zipfile.ZipFile(f"{folder}/nested-{setting}-{i}.docx", "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("[Content_Types].xml", types)
            z.writestr("_rels/.rels", rels)
            z.writestr("word/document.xml", document)
PY
for name in warm idle 100 50; do cp "$root/samples/letter.docx" "$root/samples/letter-$name.docx"; done
docSize=$(stat -c %s "$root/samples/nested-100-0.docx")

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
    printf 'no page (%s)\n' "$(sed 's/<[^>]*>/ /g' "$out" | tr -s ' \n' ' ' | cut -c1-100)"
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

# run_setting <setting 86>: the flood of "quodeck" and the letter of "reader"; prints the letter's time.
run_setting() {
  local setting=$1 i letter
  start_host "$setting"
  for ((i = 0; i < floods; i++)); do
    view quodeck:bench-quodeck "nested-$setting-$i.docx" "$work/flood-$setting-$i" >"$work/flood-$setting-$i.time" &
    floodPids+=($!)
  done
  sleep 1
  letter=$(view reader:bench-reader "letter-$setting.docx" "$work/letter-$setting")
  wait "${floodPids[@]}" 2>/dev/null || true
  floodPids=()
  echo "$letter"
  stop_host
}

start_host 100
view reader:bench-reader letter-warm.docx "$work/letter-warm" >/dev/null
idle=$(view reader:bench-reader letter-idle.docx "$work/letter-idle")
stop_host
at100=$(run_setting 100)
at50=$(run_setting 50)

echo "== a user's view of the sample letter to its first page, while another user views $floods documents"
echo "   of 1,000 nested tables at once ($docSize bytes each); 3 threads in the pool, --max-time $maxTime"
printf '%-40s %-40s %-40s\n' "idle host" "setting 86 at 100 (before)" "setting 86 at 50 (default)"
printf '%-40s %-40s %-40s\n' "$idle" "$at100" "$at50"
for setting in 100 50; do
  echo "the flood's views at $setting: $(cat "$work"/flood-"$setting"-*.time | sed 's/ (.*//' | tr '\n' ';' | sed 's/;$//; s/;/; /g')"
done
