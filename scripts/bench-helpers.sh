#!/usr/bin/env bash
# The office helpers after a flood: how many helper processes the host keeps, and their memory,
# before a flood of slow views, during it, and for a minute and a half after its last answer.
#
# A copy of the default install tree serves, with its own directory, on ports of its own chosen
# at run time (127.0.0.2), as scripts/bench-share.sh serves one (scripts/bench-lib.sh). Its users
# file holds "flood1".."flood<BENCH_USERS>", whom the copy's platform.xml allows on the sample share. Once
# the host answers, with nothing viewed before (no warm-up of our own: the host's is what a user
# meets), the flood: each user keeps BENCH_PER views in
# flight, each of a fresh copy of a small .odt document of 1,000 nested tables (the office helper
# spends seconds on one, up to its time limit), each replaced by the next when answered, for
# BENCH_FLOOD seconds, and once it has run BENCH_SETTLE seconds, "flood1" also views the letter
# BENCH_TRIES times, one after the other (the reader of scripts/bench-share.sh); then no new view
# is asked for, and the clock of "after" starts at the last answer.
#
# Samples (of the host's office helpers, quodeck-office-helper, each with its whole process
# group): the count of helpers, their resident memory (VmRSS, summed, MB) and their niceness,
# once the host answers ("before"; its warm-up's spare, when started), every BENCH_STEP seconds
# of the flood ("during"; the largest is printed), and every BENCH_STEP seconds from the last
# answer to BENCH_AFTER seconds after it ("after"). With BENCH_BEFORE=<build folder> (a build of
# an earlier commit: its install/ and host/isapi-host) the same run is played first on it, and
# both are printed side by side. Not part of CI; builds only qd_serve.
# Knobs: BENCH_USERS (4), BENCH_PER (2), BENCH_FLOOD (40), BENCH_SETTLE (10), BENCH_TRIES (5),
# BENCH_STEP (15), BENCH_AFTER (90), BENCH_BEFORE.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/bench-lib.sh
source scripts/default-directory.sh

per=${BENCH_PER:-2}
floodSeconds=${BENCH_FLOOD:-40}
settle=${BENCH_SETTLE:-10}
tries=${BENCH_TRIES:-5}
step=${BENCH_STEP:-15}
afterSeconds=${BENCH_AFTER:-90}
beforeRev=${BENCH_BEFORE:-}
maxTime=90
users=()
for ((i = 1; i <= ${BENCH_USERS:-4}; i++)); do users+=("flood$i"); done
hostPid=""
slapd_pid=""
work=""
floodPids=()
stop_floods() {
  local pid
  for pid in "${floodPids[@]}"; do wait "$pid" 2>/dev/null || true; done
  floodPids=()
}
kill_floods() {
  local pid
  for pid in "${floodPids[@]}"; do kill "$pid" 2>/dev/null || true; done
  stop_floods
}
trap 'kill_floods; bench_stop_host; stop_directory; [[ -n "$work" ]] && rm -rf "$work"' EXIT


work=$(mktemp -d "${TMPDIR:-/tmp}/qd-benchhelpers-XXXXXX")
builds=()
names=()
if [[ -n "$beforeRev" ]]; then
  [[ -x "$beforeRev/host/isapi-host" && -d "$beforeRev/install" ]] ||
    { echo "bench-helpers: $beforeRev holds no install/ and host/isapi-host" >&2; exit 1; }
  builds+=("$(realpath "$beforeRev")")
  names+=("before ($(basename "$beforeRev"))")
fi
cmake --preset default >/dev/null
cmake --build build/default -j 4 --target qd_serve >/dev/null
builds+=("$(realpath build/default)")
names+=("now ($(git rev-parse --short HEAD)$(git diff --quiet HEAD -- components || echo '+changes'))")

# The flood's document: 1,000 nested tables.
bench_nested_odt "$work/nested.odt"

b64url() { printf '%s' "$1" | base64 -w0 | sed 's/+/%2B/g; s|/|%2F|g; s/=/%3D/g'; }
viewPath() {
  printf '/X-Quodeck/Quodeck.srf?cmd=viewattachment&tt=unc&fn=%s&URL=%s' "$(b64url "$1")" \
    "$(b64url "file:\\\\quodeck\\samples\\$1")"
}

# sample: "<helpers> <MB> <niceness values>" of the host's office helpers now.
sample() {
  local pid count=0 kb=0 nices="" group
  for pid in $(pgrep -P "$hostPid" -f quodeck-office-helper 2>/dev/null || true); do
    count=$((count + 1))
    group=$(ps -eo pgid=,rss= | awk -v g="$pid" '$1 == g { s += $2 } END { print s + 0 }')
    kb=$((kb + group))
    nices+="$(ps -o ni= -p "$pid" 2>/dev/null | tr -d ' '),"
  done
  printf '%d %d %s\n' "$count" $((kb / 1024)) "${nices%,}"
}

# view_copy <run> <source> <name> <user>: <user> views a fresh copy of <source> named <name> in
# the sample share; the time of the answer into $work/last-<run>.
view_copy() {
  local run=$1 source=$2 name=$3 user=$4
  cp "$source" "$root/samples/$name"
  curl -s -u "$user:bench-$user" --max-time "$maxTime" -o /dev/null "$origin$(viewPath "$name")" || true
  date +%s.%N >>"$work/last-$run"
}

# flood <run> <worker> <user>: fresh copies of the nested document, one view at a time, until
# $work/stop-<run> exists.
flood() {
  local run=$1 worker=$2 user=$3 n=0
  while [[ ! -e "$work/stop-$run" ]]; do
    n=$((n + 1))
    view_copy "$run" "$work/nested.odt" "nested-$run-$worker-$n.odt" "$user"
  done
}

# letters <run>: "flood1" views fresh copies of the letter, one after the other, after $settle
# seconds.
letters() {
  local run=$1 t
  sleep "$settle"
  for ((t = 0; t < tries; t++)); do
    view_copy "$run" "$root/samples/letter.docx" "letter-$run-read-$t.docx" flood1
  done
}

# play <run> <built tree>: the whole scenario on a copy of <built tree>; its lines into
# $work/result-<run>.
play() {
  local run=$1 built=$2 user i t start lastAnswer max=0 maxLine="" line
  root="$work/tree-$run"
  bench_copy_tree "$built/install" "$root" "$(bench_free_port 127.0.0.2)"
  (umask 077 && mkdir -p "$root/var")
  for user in "${users[@]}"; do
    echo "bench-$user" | "$built/host/isapi-host" --set-password "$root/var/users" "$user" >/dev/null
  done
  python3 - "$root/platform.xml" "${users[@]}" <<'PY'
import re, sys
path = sys.argv[1]
text = open(path).read()
line = re.search(r'(\s*)<allow user="QUODECK\\quodeck"/>', text)
added = "".join('%s<allow user="QUODECK\\%s"/>' % (line.group(1), user) for user in sys.argv[2:])
open(path, "w").write(text[:line.end()] + added + text[line.end():])
PY
  grep -qF "<allow user=\"QUODECK\\${users[-1]}\"/>" "$root/platform.xml" || { echo "bench-helpers: could not allow the users" >&2; exit 1; }
  local port
  port=$(bench_free_port 127.0.0.2)
  sed -i "s|<listen address=\"127.0.0.2\" port=\"8080\"/>|<listen address=\"127.0.0.2\" port=\"$port\"/>|" "$root/isapi-host.xml"
  grep -qF "port=\"$port\"" "$root/isapi-host.xml" || { echo "bench-helpers: no listen port to move" >&2; exit 1; }
  origin="http://127.0.0.2:$port"
  start_directory "$root" >/dev/null
  "$built/host/isapi-host" --config "$root/isapi-host.xml" >>"$work/host-$run.log" 2>&1 &
  hostPid=$!
  for _ in $(seq 150); do
    curl -s -o /dev/null --max-time 2 "$origin/" && break
    kill -0 "$hostPid" 2>/dev/null || { cat "$work/host-$run.log" >&2; exit 1; }
    sleep 0.1
  done
  echo "before: $(sample)" >"$work/result-$run"
  for user in "${users[@]}"; do
    for ((i = 0; i < per; i++)); do
      flood "$run" "$user-$i" "$user" &
      floodPids+=($!)
    done
  done
  letters "$run" &
  floodPids+=($!)
  start=$SECONDS
  while ((SECONDS - start < floodSeconds)); do
    sleep "$step"
    line=$(sample)
    if ((${line%% *} >= max)); then
      max=${line%% *}
      maxLine=$line
    fi
  done
  touch "$work/stop-$run"
  stop_floods
  lastAnswer=$(sort -n "$work/last-$run" | tail -1)
  echo "during (most helpers): $maxLine" >>"$work/result-$run"
  echo "views answered: $(wc -l <"$work/last-$run")" >>"$work/result-$run"
  for ((t = step; t <= afterSeconds; t += step)); do
    # Until <t> seconds after the last answer.
    while awk -v l="$lastAnswer" -v t="$t" -v n="$(date +%s.%N)" 'BEGIN { exit !(n < l + t) }'; do sleep 0.5; done
    echo "after ${t} s: $(sample)" >>"$work/result-$run"
  done
  bench_stop_host
  stop_directory
  slapd_pid=""
}

for i in "${!builds[@]}"; do play "$i" "${builds[$i]}"; done

echo "== the host's office helpers (count, resident MB of their process groups, niceness each) before a"
echo "   flood of $((${#users[@]} * per)) views in flight of 1,000 nested tables for ${floodSeconds} s with $tries letters read"
echo "   one after the other from ${settle} s on, during it, and after its last answer"
header=$(printf '%-24s' "")
for name in "${names[@]}"; do header+=$(printf ' | %-30s' "$name"); done
echo "$header"
rows=$(wc -l <"$work/result-0")
for ((r = 1; r <= rows; r++)); do
  label=$(sed -n "${r}p" "$work/result-0" | cut -d: -f1)
  line=$(printf '%-24s' "$label:")
  for i in "${!builds[@]}"; do
    value=$(sed -n "${r}p" "$work/result-$i" | cut -d: -f2- | sed 's/^ *//')
    if [[ "$label" == "views answered" ]]; then
      line+=$(printf ' | %-30s' "$value")
    else
      read -r n mb nices <<<"$value"
      line+=$(printf ' | %-30s' "$n helpers, $mb MB, ni ${nices:--}")
    fi
  done
  echo "$line"
done
