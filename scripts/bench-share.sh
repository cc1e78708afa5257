#!/usr/bin/env bash
# Measures how long one user waits for a letter while other users flood the pipeline: one user's
# share (setting 86) at 100 (one user may take every thread and every queue place, the behaviour
# before the share) and at the default 50 while one user keeps BENCH_FLOODS slow views in flight;
# then, at the default, while five users keep 8 slow views each, while four users keep 8 views
# each of web documents whose server drips its answer (2 bytes a second, so each download holds
# its retrieve thread until the low-speed limit ends it), and while a crowd of twenty users keeps
# 3 slow views each from the same moment on (a quiet user beside a crowd that arrives at once);
# and a user alone who views a small document just after his own big one; and (f) nineteen
# accounts that each view a letter at a time, 2 s after each answer, while "alice" asks a long
# document (about 40 s of the office helper's work) until it converts, three times at most.
#
# A copy of the default install tree serves, with its own directory, on ports of its own chosen
# at run time (127.0.0.2), so the run command may serve meanwhile. Its users file holds the users
# "quodeck", whom the sample share allows, and "flood1".."flood4", "u01".."u20" (the crowd),
# "reader", "lone", "f01".."f19" and "alice", whom the copy's platform.xml allows there too. Into
# the copy's sample share go copies of a small .odt document of 1,000 nested tables (about 1 KB;
# the general engine's office helper spends seconds on one, up to its time limit), each view's
# with bytes of its own, and copies of the sample letter, each under a name of its own (a view of
# a name converted before would be answered from the cache).
#
# Per run (the host restarted with the copy's SWSettings.xml carrying item 86): the flooding
# users keep their views in flight at once, each of a distinct copy of the nested document (or a
# distinct address on the dripping server) and each replaced by a view of a fresh copy when
# answered (after a busy answer, a second later, as a user pressing Retry would); once the flood
# has run for BENCH_SETTLE seconds, "reader" views the letter BENCH_TRIES times, one after the
# other, and each figure is the time to its first page: the view (answered with the wait page
# once converted) plus the show of the page the wait page sends the browser to, each as curl
# timed it. Beside them the letter's times on the idle host, and what the flood's views were
# answered, and a table of the default's runs: each median, range and the letters answered
# busy. Nothing is viewed before a run's host starts serving: the helpers a user meets are the
# ones the host has started itself (its warm-up's spare). The crowd's run does not wait for the
# crowd: "reader" views the letter from
# BENCH_CROWD_AT (12) seconds after the crowd's twenty users started on, BENCH_CROWD_TRIES (6)
# times, each try BENCH_CROWD_APART (4) seconds after the one before started (or when it ended,
# when it took longer). The lone user's run (e) times "lone"'s view of the letter (about 5 KB)
# asked BENCH_LONE_AFTER (2.7) seconds after his own view of a workbook of about 5 MB, beside
# the letter alone (aim: within 1.5x). Before each run and BENCH_AFTER (90) seconds after it (the
# host still serving) the office helpers' count and resident memory are printed: they are to be
# back to what they were. The run (f) times the nineteen accounts' letters while alice's asks last
# (aim: within 3x idle) and says what each of alice's asks was answered (aim: her document converts
# by her second ask). The machine (nproc and load) is printed beside every run's figures: one
# machine's figure is no claim about another's. Every curl is bounded (--max-time 90). The dripping server is a small
# Python server on 127.0.0.3, which the copy's directory allows as a remote-document server. Not
# part of CI; builds only qd_serve. About twenty minutes.
# Knobs: BENCH_FLOODS (40), BENCH_TRIES (5), BENCH_SETTLE (10), BENCH_CROWD_AT, BENCH_CROWD_TRIES,
# BENCH_CROWD_APART, BENCH_LONE_AFTER, BENCH_AFTER, BENCH_RUNS (the runs beside the idle one:
# "100 50 five drip crowd lone long").
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/bench-lib.sh
source scripts/default-directory.sh

maxTime=90
floods=${BENCH_FLOODS:-40}
tries=${BENCH_TRIES:-5}
settle=${BENCH_SETTLE:-10}
crowdAt=${BENCH_CROWD_AT:-12}
crowdTries=${BENCH_CROWD_TRIES:-6}
crowdApart=${BENCH_CROWD_APART:-4}
loneAfter=${BENCH_LONE_AFTER:-2.7}
after=${BENCH_AFTER:-90}
benchRuns=" ${BENCH_RUNS:-100 50 five drip crowd lone long} "
hostPid=""
dripPid=""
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
stop_drip() {
  if [[ -n "$dripPid" ]]; then
    kill "$dripPid" 2>/dev/null || true
    wait "$dripPid" 2>/dev/null || true
  fi
  dripPid=""
}
trap 'stop_floods; stop_host; stop_drip; stop_directory; [[ -n "$work" ]] && rm -rf "$work"' EXIT

export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
cmake --preset default >/dev/null
cmake --build build/default -j 3 --target qd_serve >/dev/null
built=$(realpath build/default/install)
hostBinary=$(realpath build/default/host/isapi-host)
work=$(mktemp -d "${TMPDIR:-/tmp}/qd-benchshare-XXXXXX")
root="$work/tree"
bench_copy_tree "$built" "$root" "$(bench_free_port 127.0.0.2)"

# The users, each allowed on the sample share: "quodeck" and the four "flood1".."flood4" flood,
# the twenty "u01".."u20" are the crowd, "reader" reads the letter,
# "lone" is the user alone.
floodUsers=(quodeck flood1 flood2 flood3 flood4)
crowdUsers=()
for ((i = 1; i <= 20; i++)); do crowdUsers+=("$(printf 'u%02d' "$i")"); done
accountUsers=()
for ((i = 1; i <= 19; i++)); do accountUsers+=("$(printf 'f%02d' "$i")"); done
(umask 077 && mkdir -p "$root/var")
for user in "${floodUsers[@]}" "${crowdUsers[@]}" reader lone "${accountUsers[@]}" alice; do
  echo "bench-$user" | "$hostBinary" --set-password "$root/var/users" "$user" >/dev/null
done
if ! grep -qF '<allow user="QUODECK\quodeck"/>' "$root/platform.xml"; then
  echo "bench-share: $root/platform.xml does not allow QUODECK\\quodeck on the sample share" >&2
  exit 1
fi
python3 - "$root/platform.xml" flood1 flood2 flood3 flood4 "${crowdUsers[@]}" reader lone "${accountUsers[@]}" alice <<'PY'
import re, sys
path = sys.argv[1]
text = open(path).read()
line = re.search(r'(\s*)<allow user="QUODECK\\quodeck"/>', text)
added = "".join('%s<allow user="QUODECK\\%s"/>' % (line.group(1), user) for user in sys.argv[2:])
open(path, "w").write(text[:line.end()] + added + text[line.end():])
PY
for user in reader u20 lone f19 alice; do
  grep -qF "<allow user=\"QUODECK\\$user\"/>" "$root/platform.xml" || { echo "bench-share: could not allow the users" >&2; exit 1; }
done
# The dripping server (127.0.0.3) joins the remote-document servers the directory's webmail
# configuration allows (the attribute has no equality rule: its values are replaced whole).
python3 - "$root/directory/directory.ldif" <<'PY'
import re, sys
path = sys.argv[1]
text = open(path).read()
vd = re.search(r"^msExchOWARemoteDocumentsAllowedServers: S:7:quodeck:(.*)$", text, re.M).group(1)
values = "".join("msExchOWARemoteDocumentsAllowedServers: S:%d:%s:%s\n" % (len(s), s, vd) for s in ("quodeck", "127.0.0.3"))
text = text.rstrip("\n") + "\n\ndn: %s\nchangetype: modify\nreplace: msExchOWARemoteDocumentsAllowedServers\n%s-\n" % (vd, values)
open(path, "w").write(text)
PY

# The documents: the flood's (1,000 nested tables; copied under a fresh name for every view)
# and the letter under fresh names.
bench_nested_odt "$work/nested.odt"
# Each slow view's bytes are its own (the flood's workers take them in turn, below); alice's long
# document is 850 nested tables (about 40 s of the office helper's work on an idle machine).
bench_nested_odt "$work/nested" 1000 4000
bench_nested_odt "$work/long.odt" 850
nestedNext=0  # the flood worker started last
# The lone user's big document: a workbook of random numbers (about 5 MB; seconds of the office
# helper's work, well within its time limit).
python3 - "$work/big.xlsx" <<'PY'
import random, sys, zipfile
random.seed(7)
rows = []
for r in range(1, 30001):
    cells = "".join('<c r="%s%d"><v>%.9f</v></c>' % (chr(65 + c), r, random.random() * 1e6) for c in range(10))
    rows.append('<row r="%d">%s</row>' % (r, cells))
sheet = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
         '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>%s</sheetData></worksheet>'
         % "".join(rows))
main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
files = {
    "[Content_Types].xml": '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>',
    "_rels/.rels": '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="%s/officeDocument" Target="xl/workbook.xml"/></Relationships>' % rel,
    "xl/workbook.xml": '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><workbook xmlns="%s" xmlns:r="%s"><sheets><sheet name="Numbers" sheetId="1" r:id="rId1"/></sheets></workbook>' % (main, rel),
    "xl/_rels/workbook.xml.rels": '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="%s/worksheet" Target="worksheets/sheet1.xml"/></Relationships>' % rel,
    "xl/worksheets/sheet1.xml": sheet,
}
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for name, text in files.items():
        z.writestr(name, text)
PY
# The lone user's long PDF: 250 pages of text, 60 lines each (the PDF helper draws the pages of a
# rich view on every processor it may use).
python3 - "$work/long.pdf" <<'PY'
import sys
words = ["configuration", "the", "package", "manual", "of", "system", "service", "network", "kernel", "module",
         "option", "file", "directory", "user", "process", "memory", "device", "driver", "and", "interface"]
objects = ["", "", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
kids = []
seed = 7
for page in range(1, 251):
    stream = "BT /F1 9 Tf 50 800 Td 12.5 TL\n(Page %d of the manual) Tj T*\n" % page
    for line in range(1, 60):
        text = ""
        while len(text) < 90:
            seed = (seed * 1103515245 + 12345) % 2**32
            text += words[(seed >> 16) % 20] + " "
        stream += "(" + text + ") Tj T*\n"
    stream += "ET\n"
    objects.append("<< /Length %d >>\nstream\n%sendstream" % (len(stream), stream))
    objects.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> "
                   "/Contents %d 0 R >>" % len(objects))
    kids.append("%d 0 R" % len(objects))
objects[0] = "<< /Type /Catalog /Pages 2 0 R >>"
objects[1] = "<< /Type /Pages /Kids [%s] /Count 250 >>" % " ".join(kids)
pdf = "%PDF-1.4\n"
offsets = []
for i, o in enumerate(objects):
    offsets.append(len(pdf))
    pdf += "%d 0 obj\n%s\nendobj\n" % (i + 1, o)
xref = len(pdf)
pdf += "xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
pdf += "".join("%010d 00000 n \n" % o for o in offsets)
pdf += "trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
open(sys.argv[1], "w").write(pdf)
PY
runs=(idle 100 50 five drip crowd lone)
for setting in "${runs[@]}"; do
  for ((t = 0; t < tries || t < crowdTries; t++)); do cp "$root/samples/letter.docx" "$root/samples/letter-$setting-$t.docx"; done
done
for ((t = 0; t < tries; t++)); do
  cp "$root/samples/letter.docx" "$root/samples/letter-alone-$t.docx"
  cp "$work/big.xlsx" "$root/samples/big-$t.xlsx"
  cp "$work/long.pdf" "$root/samples/long-$t.pdf"
  cp "$root/samples/slides.pptx" "$root/samples/slides-alone-$t.pptx"
  cp "$root/samples/slides.pptx" "$root/samples/slides-lone-$t.pptx"
done
docSize=$(stat -c %s "$work/nested.odt")
bigSize=$(stat -c %s "$work/big.xlsx")
letterSize=$(stat -c %s "$root/samples/letter.docx")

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

# The dripping web server: answers any GET with a 200 that announces 100,000 bytes and sends
# them 2 bytes a second, until the client goes.
dripPort=$(bench_free_port 127.0.0.3)
start_drip() {
  python3 - "$dripPort" <<'PY' >>"$work/drip.log" 2>&1 &
import http.server, socketserver, sys, time
class Drip(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/vnd.openxmlformats-officedocument.wordprocessingml.document")
        self.send_header("Content-Length", "100000")
        self.end_headers()
        try:
            for _ in range(50000):
                self.wfile.write(b"PK")
                self.wfile.flush()
                time.sleep(1)
        except OSError:
            pass
    def log_message(self, *args):
        pass
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
Server(("127.0.0.3", int(sys.argv[1])), Drip).serve_forever()
PY
  dripPid=$!
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.3/$dripPort") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "bench-share: the dripping server does not start" >&2
  cat "$work/drip.log" >&2
  exit 1
}

# flood <run> <worker> <user> <kind>: views, as <user>, fresh copies of the nested document
# (kind "nested") or fresh addresses on the dripping server (kind "drip"), one at a time, until
# $work/stop-<run> exists; one line per answer into $work/flood-<run>-<worker>: "page" (the wait
# page for a converted page), "busy" (the busy answer), or the text the answer page shows (an
# expiry, an error), else "no answer".
flood() {
  local setting=$1 worker=$2 user=$3 kind=$4 slot=$5 n=0 name out answer text path
  out="$work/flood-$setting-$worker"
  answer="$work/answer-$setting-$worker"
  while [[ ! -e "$work/stop-$setting" ]]; do
    n=$((n + 1))
    if [[ "$kind" == drip ]]; then
      name="drip-$setting-$worker-$n.docx"
      path=$(printf '/X-Quodeck/Quodeck.srf?cmd=viewattachment&tt=wss&fn=%s&URL=%s' "$(b64url "$name")" \
        "$(b64url "http://127.0.0.3:$dripPort/docs/$name")")
    else
      # Bytes of its own: the worker's share of the fresh documents, one after the other (and
      # round again should a long run use them all).
      name="nested-$setting-$worker-$n.odt"
      cp "$work/nested/nested-$(( (slot * 60 + n) % 4000 )).odt" "$root/samples/$name"
      path=$(quickViewPath "$name")
    fi
    rm -f "$answer"
    curl -s -u "$user:bench-$user" --max-time "$maxTime" -o "$answer" "$origin$path" || true
    if grep -q "The server is busy" "$answer" 2>/dev/null; then
      echo busy >>"$out"
      sleep 1
    elif grep -q -e "/cmd/show/file/" "$answer" 2>/dev/null; then
      echo page >>"$out"
    else
      text=$(grep -o 'g_szServerIsBusyText = "[^"]*' "$answer" 2>/dev/null | head -1 | cut -d'"' -f2 | cut -c1-50)
      [[ -n "$text" ]] || text=$(grep -o '<b>[^<]*' "$answer" 2>/dev/null | head -1 | cut -c4-80)
      echo "${text:-no answer}" >>"$out"
    fi
  done
}

# view <user:password> <document> <answer file> [words] [rich]: the view (its rich view with a fifth
# argument) and, when its wait page sends on to a converted page, the show of that page (which
# must hold <words>, when given, to count: a failure's page does not). Prints the seconds to the first page (curl's time of
# the two requests: the script's own work between them, its interpreters' starts slowed by the
# flood's processes, is not the server's), or "no page" with what the view answered.
view() {
  local login=$1 name=$2 out=$3 words=${4:-} rich=${5:-} path viewTime showTime address
  path=$(viewPath "$name")
  [[ -z "$rich" ]] || path="$path&1tig62=2"
  viewTime=$(curl -s -u "$login" --max-time "$maxTime" -w '%{time_total}' -o "$out" "$origin$path" || true)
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
  if ! showTime=$(curl -sf -u "$login" --max-time "$maxTime" -w '%{time_total}' -o "$out.page" "$origin$address"); then
    echo "no page (the show of $address failed)"
    return 0
  fi
  # A conversion that failed (the office budget had no room in time, say) is shown too, as the
  # error or fallback page: only a page with the letter's own heading counts as the letter.
  if [[ "$name" == letter* ]] && ! grep -q "Quodeck sample letter" "$out.page"; then
    echo "no page (the letter's page was not its own: an error or fallback page)"
    return 0
  fi
  if [[ -n "$words" ]] && ! grep -q "$words" "$out.page"; then
    echo "no page (the document's page was not its own: an error or fallback page)"
    return 0
  fi
  awk -v v="$viewTime" -v s="$showTime" 'BEGIN { printf "%.2f s\n", v + s }'
}

start_directory "$root" >/dev/null


# helpers: the office helpers of the copy's host and their resident memory, "<n> helpers, <m> MiB".
helpers() {
  local pid kb total=0 count=0
  for pid in $(pgrep -f "^$root/Quodeck/Engine/quodeck-office-helper" || true); do
    kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
    [[ -n "$kb" ]] || continue
    count=$((count + 1))
    total=$((total + kb))
  done
  awk -v n="$count" -v kb="$total" 'BEGIN { printf "%d helpers, %.0f MiB", n, kb / 1024 }'
}

# now: seconds since the epoch, to the millisecond.
now() { date +%s.%3N; }

# crowd_letters <run> <start>: "reader"'s letters from $crowdAt seconds after <start> on, each
# $crowdApart seconds after the one before started (at once when that one took longer); their
# times separated by "; ".
crowd_letters() {
  local run=$1 start=$2 i at wait times=()
  for ((i = 0; i < crowdTries; i++)); do
    at=$(awk -v s="$start" -v a="$crowdAt" -v p="$crowdApart" -v i="$i" 'BEGIN { printf "%.3f", s + a + i * p }')
    wait=$(awk -v at="$at" -v now="$(now)" 'BEGIN { w = at - now; printf "%.3f", (w > 0 ? w : 0) }')
    sleep "$wait"
    times+=("$(view reader:bench-reader "letter-$run-$i.docx" "$work/letter-$run-$i" | tr ';' ',')")
  done
  local IFS=';'
  echo "${times[*]}" | sed 's/;/; /g'
}

# run_flood <run> <setting 86> <kind> <views per user> <when> <user>...: the flood of the users
# and the letters of "reader" (<when> "crowd": crowd_letters, timed from the flood's start; "-":
# letters after $settle seconds); prints the letters' times, separated by "; ". The helpers'
# count and memory before the flood and $after seconds after it go to $work/helpers-<run>.
run_flood() {
  local run=$1 setting=$2 kind=$3 per=$4 when=$5 user i start
  shift 5
  start_host "$setting"
  echo "before: $(helpers)" >"$work/helpers-$run"
  echo "$(bench_machine) at its start" >"$work/machine-$run"
  start=$(now)
  for user in "$@"; do
    for ((i = 0; i < per; i++)); do
      flood "$run" "$user-$i" "$user" "$kind" "$nestedNext" &
      floodPids+=($!)
      nestedNext=$((nestedNext + 1))
    done
  done
  if [[ "$when" == crowd ]]; then
    crowd_letters "$run" "$start"
  else
    sleep "$settle"
    letters "$run"
  fi
  touch "$work/stop-$run"
  echo "$(bench_machine) at its end" >>"$work/machine-$run"
  stop_floods
  echo "at its end: $(helpers)" >>"$work/helpers-$run"
  sleep "$after"
  echo "${after}s after: $(helpers)" >>"$work/helpers-$run"
  stop_host
}

# run_lone: "lone" views the letter alone, then, in each try, a workbook and BENCH_LONE_AFTER
# seconds later the letter; then a presentation's rich view alone, and in each try his long PDF's
# rich view and 3 s later the presentation's; prints "<letters alone>|<letters after the
# workbook>|<workbooks>|<presentations alone>|<presentations after the PDF>|<PDFs>".
run_lone() {
  local t alone=() behind=() big=() slidesAlone=() slidesBehind=() pdfs=() bigPid
  start_host 50
  echo "before: $(helpers)" >"$work/helpers-lone"
  echo "$(bench_machine) at its start" >"$work/machine-lone"
  for ((t = 0; t < tries; t++)); do
    alone+=("$(view lone:bench-lone "letter-alone-$t.docx" "$work/letter-alone-$t" | tr ';' ',')")
  done
  for ((t = 0; t < tries; t++)); do
    view lone:bench-lone "big-$t.xlsx" "$work/big-$t" >"$work/big-$t.time" &
    bigPid=$!
    sleep "$loneAfter"
    behind+=("$(view lone:bench-lone "letter-lone-$t.docx" "$work/letter-lone-$t" | tr ';' ',')")
    wait "$bigPid" || true
    big+=("$(tr ';' ',' <"$work/big-$t.time")")
  done
  for ((t = 0; t < tries; t++)); do
    slidesAlone+=("$(view lone:bench-lone "slides-alone-$t.pptx" "$work/slides-alone-$t" "" rich | tr ';' ',')")
  done
  for ((t = 0; t < tries; t++)); do
    view lone:bench-lone "long-$t.pdf" "$work/long-pdf-$t" "" rich >"$work/long-pdf-$t.time" &
    bigPid=$!
    sleep 3
    slidesBehind+=("$(view lone:bench-lone "slides-lone-$t.pptx" "$work/slides-lone-$t" "" rich | tr ';' ',')")
    wait "$bigPid" || true
    pdfs+=("$(tr ';' ',' <"$work/long-pdf-$t.time")")
  done
  echo "$(bench_machine) at its end" >>"$work/machine-lone"
  echo "at its end: $(helpers)" >>"$work/helpers-lone"
  sleep "$after"
  echo "${after}s after: $(helpers)" >>"$work/helpers-lone"
  stop_host
  local IFS=';'
  echo "${alone[*]}|${behind[*]}|${big[*]}|${slidesAlone[*]}|${slidesBehind[*]}|${pdfs[*]}" | sed 's/;/; /g'
}

# account_letters <account>: views of a fresh copy of the letter, one at a time, 2 s after each
# answer, until $work/stop-long exists; each one's time (or what it was answered) a line of
# $work/long-letters-<account>.
account_letters() {
  local account=$1 n=0 name
  while [[ ! -e "$work/stop-long" ]]; do
    n=$((n + 1))
    name="letter-long-$account-$n.docx"
    cp "$root/samples/letter.docx" "$root/samples/$name"
    view "$account:bench-$account" "$name" "$work/answer-long-$account" >>"$work/long-letters-$account"
    sleep 2
  done
}

# run_long: (f) the nineteen accounts view letters while alice asks the long document until it
# converts, three times at most, each ask when the one before was answered; prints "<alice's
# asks>|<the letters' times>", each "; "-separated.
run_long() {
  local i account result asks=() pids=()
  start_host 50
  echo "before: $(helpers)" >"$work/helpers-long"
  echo "$(bench_machine) at its start" >"$work/machine-long"
  cp "$work/long.odt" "$root/samples/long.odt"
  for account in "${accountUsers[@]}"; do
    account_letters "$account" &
    pids+=($!)
  done
  for ((i = 0; i < 3; i++)); do
    result=$(view alice:bench-alice long.odt "$work/long-$i" deep | tr ';' ',')
    asks+=("$result")
    [[ "$result" == *"no page"* ]] || break
  done
  touch "$work/stop-long"
  echo "$(bench_machine) at its end" >>"$work/machine-long"
  for i in "${pids[@]}"; do wait "$i" 2>/dev/null || true; done
  echo "at its end: $(helpers)" >>"$work/helpers-long"
  sleep "$after"
  echo "${after}s after: $(helpers)" >>"$work/helpers-long"
  stop_host
  local IFS=';'
  echo "${asks[*]}|$(cat "$work"/long-letters-* 2>/dev/null | tr ';' ',' | paste -sd';')" | sed 's/;/; /g'
}

# run_setting <setting 86>: "quodeck" keeps $floods slow views in flight.
run_setting() { run_flood "$1" "$1" nested "$floods" - quodeck; }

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

# stats <times>: the median and range of the tries that reached a page, and how many were
# answered busy or reached no page otherwise.
stats() {
  local pages busy other
  if [[ -z "$1" ]]; then
    printf '%-9s %-15s %4s %5s' "-" "-" "-" "-"  # a run BENCH_RUNS left out
    return
  fi
  pages=$(tr ';' '\n' <<<"$1" | grep -v "no page" | awk '{ print $1 + 0 }' | sort -n)
  busy=$(tr ';' '\n' <<<"$1" | grep -c "The server is busy" || true)
  other=$(tr ';' '\n' <<<"$1" | grep "no page" | grep -vc "The server is busy" || true)
  if [[ -z "$pages" ]]; then
    printf '%-9s %-15s %4s %5s' "-" "-" "$busy" "$other"
    return
  fi
  awk -v busy="$busy" -v other="$other" '{ v[n++] = $1 } END {
    m = n % 2 ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2
    printf "%-9s %-15s %4s %5s", sprintf("%.2f s", m), sprintf("%.2f-%.2f s", v[0], v[n - 1]), busy, other }' <<<"$pages"
}

start_host 100
idle=$(letters idle)
stop_host
at100="" at50="" five="" drip="" crowd=""
[[ "$benchRuns" != *" 100 "* ]] || at100=$(run_setting 100)
[[ "$benchRuns" != *" 50 "* ]] || at50=$(run_setting 50)
[[ "$benchRuns" != *" five "* ]] || five=$(run_flood five 50 nested 8 - "${floodUsers[@]}")
if [[ "$benchRuns" == *" drip "* ]]; then
  start_drip
  drip=$(run_flood drip 50 drip 8 - flood1 flood2 flood3 flood4)
  stop_drip
fi
[[ "$benchRuns" != *" crowd "* ]] || crowd=$(run_flood crowd 50 nested 3 crowd "${crowdUsers[@]}")
lone="" loneAlone="" loneBehind="" loneBig="" slidesAlone="" slidesBehind="" lonePdfs=""
if [[ "$benchRuns" == *" lone "* ]]; then
  lone=$(run_lone)
  IFS='|' read -r loneAlone loneBehind loneBig slidesAlone slidesBehind lonePdfs <<<"$lone"
fi
long="" longAsks="" longLetters=""
if [[ "$benchRuns" == *" long "* ]]; then
  long=$(run_long)
  IFS='|' read -r longAsks longLetters <<<"$long"
fi

echo "== the machine: $(bench_machine) at the report (each run's at its start and end below)"
echo "== a user's view of the sample letter to its first page, while another user keeps $floods views of"
echo "   documents of 1,000 nested tables ($docSize bytes each) in flight; $tries tries each, --max-time $maxTime"
printf '%-28s %s\n' "idle host:" "median $(median "$idle"): $idle"
printf '%-28s %s\n' "setting 86 at 100 (before):" "median $(median "$at100"): $at100"
printf '%-28s %s\n' "setting 86 at 50 (default):" "median $(median "$at50"): $at50"
for setting in 100 50; do
  echo "the flood's answers at $setting: $(flood_summary "$setting")"
done
echo "== the same letter at the default share (setting 86 at 50) while (a) one user keeps $floods such views"
echo "   in flight, (b) five users keep 8 each, (c) four users keep 8 views each of web documents whose"
echo "   server drips 2 bytes a second, $tries tries each; (d) twenty users keep 3 each from the same moment"
echo "   on ($crowdTries tries from ${crowdAt}s after their start, ${crowdApart}s apart); (e) a user alone views the letter"
echo "   ($letterSize bytes) ${loneAfter}s after his own workbook ($bigSize bytes), beside the letter alone"
printf '%-38s %s\n' "" "median    range           busy other"
printf '%-38s %s\n' "idle host:" "$(stats "$idle")"
printf '%-38s %s\n' "(a) one user, $floods slow views:" "$(stats "$at50")"
printf '%-38s %s\n' "(b) five users, 8 slow views each:" "$(stats "$five")"
printf '%-38s %s\n' "(c) four users, 8 dripping views each:" "$(stats "$drip")"
printf '%-38s %s\n' "(d) twenty users, 3 slow views each:" "$(stats "$crowd")"
printf '%-38s %s\n' "(e) the letter alone:" "$(stats "$loneAlone")"
printf '%-38s %s\n' "(e) just after his own workbook:" "$(stats "$loneBehind")"
printf '%-38s %s\n' "(e) his workbooks:" "$(stats "$loneBig")"
printf '%-38s %s\n' "(e) a presentation's rich view alone:" "$(stats "$slidesAlone")"
printf '%-38s %s\n' "(e) 3 s after his own PDF's:" "$(stats "$slidesBehind")"
printf '%-38s %s\n' "(e) his 250-page PDFs' rich views:" "$(stats "$lonePdfs")"
printf '%-38s %s\n' "(f) nineteen accounts' letters:" "$(stats "$longLetters")"
printf '%-38s %s\n' "(b) tries:" "$five"
printf '%-38s %s\n' "(c) tries:" "$drip"
printf '%-38s %s\n' "(d) tries:" "$crowd"
printf '%-38s %s\n' "(e) tries alone:" "$loneAlone"
printf '%-38s %s\n' "(e) tries after the workbook:" "$loneBehind"
printf '%-38s %s\n' "(f) alice's asks of her long document:" "${longAsks:--}"
# x idle: a run's median beside the idle host's (aims: (a)-(d) and (f) within 3x; (e) 1.5x of alone).
xidle() { awk -v a="$(median "$idle")" -v b="$(median "$1")" 'BEGIN { if (a + 0 > 0 && b !~ /no/ && b != "") printf "%.2fx", (b + 0) / (a + 0); else print "-" }'; }
printf '%-38s %s\n' "x idle (a) (b) (c) (d) (f):" "$(xidle "$at50") $(xidle "$five") $(xidle "$drip") $(xidle "$crowd") $(xidle "$longLetters")"
if [[ -n "$loneAlone" && -n "$loneBehind" ]]; then
  printf '%-38s %s\n' "(e) after / alone (aim: 1.5x):" "$(awk -v a="$(median "$loneAlone")" -v b="$(median "$loneBehind")" \
    'BEGIN { if (a + 0 > 0 && b !~ /no/) printf "%.2fx", (b + 0) / (a + 0); else print "-" }')"
  printf '%-38s %s\n' "(e) presentation after / alone (1.5x):" "$(awk -v a="$(median "$slidesAlone")" -v b="$(median "$slidesBehind")" \
    'BEGIN { if (a + 0 > 0 && b !~ /no/) printf "%.2fx", (b + 0) / (a + 0); else print "-" }')"
fi
echo "== the machine at each run's start and end"
for setting in "${runs[@]}" long; do
  [[ -e "$work/machine-$setting" ]] || continue
  printf '%-6s %s\n' "$setting:" "$(tr '\n' ';' <"$work/machine-$setting" | sed 's/;$//; s/;/; /g')"
done
echo "== the office helpers and their memory before each run, at its end and ${after}s after it"
for setting in "${runs[@]}" long; do
  [[ -e "$work/helpers-$setting" ]] || continue
  printf '%-6s %s\n' "$setting:" "$(tr '\n' ';' <"$work/helpers-$setting" | sed 's/;$//; s/;/; /g')"
done
for setting in five drip crowd; do
  echo "the flood's answers in $setting: $(flood_summary "$setting")"
done
