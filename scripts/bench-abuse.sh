#!/usr/bin/env bash
# Measures isapi-host under hostile clients, on loopback, with a users file of real password
# keys (the default derivation cost):
#   (a) the host's resident memory before and after 50 clients at once each send a 10 MiB body,
#       without credentials, to a path that needs a login (the aim: within 50 MiB of the start);
#   (b) the time of one cached correct login while 200 wrong logins are sent at once (the aim:
#       under 100 ms), with how the wrong ones were answered;
#   (c) the time of a signed-in user's page (from 127.0.0.2), idle and while clients hold
#       connections that each send a head that never ends: 2,000 from one address (127.0.0.1),
#       and 128 from each of 9 and of 30 addresses (127.0.0.10 on, each socket bound to its
#       source); under the defaults (the places the raised file limit allows, a quarter of them
#       and at most 256 per address) and, for comparison, as the host was before (1,024 places:
#       one address may take them all, or an eighth of them per address). With how many slow
#       connections the host closed at once and its resident memory per slow connection held (RSS
#       growth / connections held).
# (a) and (b) send all their clients from one address, as many clients: their host lets one
# address hold every place. Prints the figures; exits 0 whether or not the aims are met.
#
# Not part of CI. Builds only what it needs (isapi-host and the test extension) with at most
# BENCH_JOBS (3) jobs. Knobs: BENCH_UPLOADS (50), BENCH_UPLOAD_MIB (10), BENCH_WRONG (200),
# BENCH_SLOW_HEADS (2000);
#   BENCH_PARTS ("a b c"): the parts to run;
#   BENCH_HOST_FILE_LIMIT (none): the host runs under that hard (and soft) limit of open files,
#     as on a machine whose limit is low (512: 256 places); the clients keep theirs. (c) then
#     leaves out the earlier configurations, whose 1,024 places such a limit cannot hold;
#   BENCH_BUILD (build/default): the build whose isapi-host and test extension are measured (a
#     configured build of another work tree: a before and after).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

jobs=${BENCH_JOBS:-3}
uploads=${BENCH_UPLOADS:-50}
uploadMib=${BENCH_UPLOAD_MIB:-10}
wrong=${BENCH_WRONG:-200}
slowHeads=${BENCH_SLOW_HEADS:-2000}
parts=" ${BENCH_PARTS:-a b c} "
hostFileLimit=${BENCH_HOST_FILE_LIMIT:-}
build=${BENCH_BUILD:-build/default}
part() { [[ "$parts" == *" $1 "* ]]; }

source scripts/bench-lib.sh

if [[ "$build" == build/default ]]; then
  [[ -f build/default/build.ninja ]] || cmake --preset default >/dev/null
fi
cmake --build "$build" -j "$jobs" --target isapi-host qd_test_extension >/dev/null

extension=$(find "$build/tests/support/isapi" -name 'qd_test_extension.so' -print -quit)
if [[ -z "$extension" ]]; then
  echo "bench-abuse: the test extension (qd_test_extension.so) was not built" >&2
  exit 1
fi
extension=$(realpath "$extension")

work=$(mktemp -d)
hostPid=""
stopHost() {
  [[ -n "$hostPid" ]] && kill "$hostPid" 2>/dev/null && wait "$hostPid" 2>/dev/null || true
  hostPid=""
}
cleanup() {
  stopHost
  rm -rf "$work"
}
trap cleanup EXIT

# The clients' slow heads need more descriptors than a shell's default: the soft limit only, so
# the host's own raise to the hard limit (its places follow it) is what the figures show.
ulimit -Sn "$((slowHeads + 4096))" 2>/dev/null || ulimit -Sn "$(ulimit -Hn)"

mkdir -p "$work/site" "$work/install"
password=bench-$RANDOM-$RANDOM
host=$(realpath "$build/host/isapi-host")
echo "$password" | "$host" --set-password "$work/users" alice >/dev/null

# startHost '<limits attributes>': a host on a new free port ($port) with those limits.
startHost() {
  port=$(bench_free_port)
  cat >"$work/host.xml" <<EOF
<isapiHost>
  <listen address="127.0.0.1" port="$port"/>
  <installRoot path="$work/install"/>
  <siteRoot path="$work/site"/>
  <extensions><extension folder="/X-Quodeck" path="$extension"/></extensions>
  <authentication>
    <path prefix="/X-Quodeck" scheme="basicUsers" usersFile="$work/users" realm="Bench"/>
  </authentication>
  <limits $1/>
</isapiHost>
EOF
  # prlimit sets the limit and runs the host in its own place: the same process.
  ${hostFileLimit:+prlimit --nofile="$hostFileLimit:$hostFileLimit" --} "$host" --config "$work/host.xml" >"$work/host.log" 2>&1 &
  hostPid=$!
  for _ in $(seq 100); do
    code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/X-Quodeck/Bench.dll" || true)
    [[ "$code" == 401 ]] && return 0
    sleep 0.1
  done
  echo "bench-abuse: the host does not answer" >&2
  cat "$work/host.log" >&2
  exit 1
}
rss() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$hostPid/status"; }

if part a || part b; then
  startHost 'maxConnectionsPerAddress="1024"'
fi

# (a) unauthenticated uploads
if part a; then
before=$(rss)
uploadResult=$(python3 - "$port" "$uploads" "$uploadMib" <<'PY'
import socket, sys, threading
port, count, mib = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
body = b"x" * (mib * 1024 * 1024)
statuses = []
lock = threading.Lock()
start = threading.Barrier(count)

def upload():
    status = "none"
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            start.wait()
            s.sendall(b"POST /X-Quodeck/Bench.dll?do=read HTTP/1.1\r\nHost: bench\r\n"
                      b"Content-Length: %d\r\n\r\n" % len(body))
            try:
                s.sendall(body)
            except OSError:
                pass  # the server closed after its answer: the rest was not wanted
            data = b""
            while b"\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            if data.startswith(b"HTTP/1."):
                status = data.split(b" ")[1].decode()
    except OSError as e:
        status = "error"
    with lock:
        statuses.append(status)

threads = [threading.Thread(target=upload) for _ in range(count)]
for t in threads: t.start()
for t in threads: t.join()
print(" ".join(f"{s}:{statuses.count(s)}" for s in sorted(set(statuses))))
PY
)
after=$(rss)
fi

# (b) a cached login during many wrong ones
if part b; then
loginResult=$(python3 - "$port" "$wrong" "$password" <<'PY'
import base64, http.client, sys, threading, time
port, count, password = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]

def get(user, secret):
    auth = base64.b64encode(f"{user}:{secret}".encode()).decode()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    c.request("GET", "/X-Quodeck/Bench.dll?do=rawlen", headers={"Authorization": "Basic " + auth})
    r = c.getresponse()
    r.read()
    c.close()
    return r.status

assert get("alice", password) == 200  # checked once: cached from now on
statuses = []
lock = threading.Lock()
def guess(i):
    try:
        s = get("alice", f"wrong-{i}")
    except OSError:
        s = "error"
    with lock:
        statuses.append(s)
threads = [threading.Thread(target=guess, args=(i,)) for i in range(count)]
for t in threads: t.start()
time.sleep(0.2)  # the guesses are in flight
t0 = time.monotonic()
status = get("alice", password)
elapsed = (time.monotonic() - t0) * 1000
for t in threads: t.join()
print(f"{elapsed:.1f} {status} " + " ".join(f"{s}:{statuses.count(s)}" for s in sorted(set(statuses), key=str)))
PY
)
read -r latency cachedStatus wrongAnswers <<<"$loginResult"
fi

# (c) a signed-in user's page while clients send heads that never end.
# slowHeadsCase <sources> <heads per source>: <sources> 0 sends every head from 127.0.0.1,
# N > 0 from N addresses 127.0.0.10, 127.0.0.11, ... (each socket bound to its source). The
# user (127.0.0.2) loads its page 5 times idle, then 5 times while the slow heads are held.
# Prints: idle median, busy median, busy worst (ms), the busy status, how many slow heads the host
# closed at once, how many did not connect, the seconds it took to open them, and the host's
# resident memory per held slow head (KiB: RSS growth / heads held).
slowHeadsCase() {
  python3 - "$port" "$1" "$2" "$password" "$hostPid" <<'PY'
import base64, http.client, socket, statistics, sys, time
port, sources, perSource, password, pid = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
auth = base64.b64encode(f"alice:{password}".encode()).decode()

def rss_kib():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0

def page():
    t0 = time.monotonic()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60, source_address=("127.0.0.2", 0))
    c.request("GET", "/X-Quodeck/Bench.dll?do=rawlen", headers={"Authorization": "Basic " + auth})
    r = c.getresponse()
    r.read()
    c.close()
    return (time.monotonic() - t0) * 1000, r.status

assert page()[1] == 200  # the login is checked once: cached from now on
idle = statistics.median(page()[0] for _ in range(5))
time.sleep(0.3)  # the user's connections have ended
before = rss_kib()
addresses = ["127.0.0.1"] if sources == 0 else [f"127.0.0.{10 + i}" for i in range(sources)]
slow = []
failed = 0
t0 = time.monotonic()
for _ in range(perSource):
    for source in addresses:  # interleaved, as many clients at once would come
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0))
            s.sendall(b"GET /X-Quodeck/Bench.dll?do=rawlen HTTP/1.1\r\nHost: bench\r\n")  # never ended
            slow.append(s)
        except OSError:
            failed += 1
opened = time.monotonic() - t0
time.sleep(0.5)  # the host has taken what it takes of them
# The slow connections the host closed at once read an end (or a reset) without waiting.
closed = 0
for s in slow:
    s.setblocking(False)
    try:
        closed += s.recv(1) == b""
    except BlockingIOError:
        pass
    except OSError:
        closed += 1
held = len(slow) - closed
after = rss_kib()
busy = [page() for _ in range(5)]
times = [t for t, _ in busy]
statuses = sorted({str(st) for _, st in busy})
for s in slow:
    s.close()
perHead = (after - before) / held if held else 0.0
print(f"{idle:.1f} {statistics.median(times):.1f} {max(times):.1f} {'/'.join(statuses)} {closed} {failed} {opened:.1f} {perHead:.1f}")
PY
}

# One line of (c)'s table: its label, then slowHeadsCase's figures.
slowHeadsLine() {
  local label=$1 idle busy worst status closed failed opened perHead
  read -r idle busy worst status closed failed opened perHead <<<"$2"
  printf '  %-52s %7s ms idle, %7s ms (worst %s) busy, status %s; %s closed at once, %s not connected; %s KiB RSS per held head (opened in %s s)\n' \
    "$label" "$idle" "$busy" "$worst" "$status" "$closed" "$failed" "$perHead" "$opened"
}

if part c; then
  if [[ -z "$hostFileLimit" ]]; then
    # The configurations of before: 1,024 places, one address may take them all (as the host was
    # before it had a share per address) ...
    stopHost
    startHost 'maxConnections="1024" maxConnectionsPerAddress="1024"'
    oneEvery=$(slowHeadsCase 0 "$slowHeads")
    # ... and the earlier defaults, an eighth of them per address. Both are past three quarters
    # of their places here: their slow heads now get the short head time-out.
    stopHost
    startHost 'maxConnections="1024" maxConnectionsPerAddress="128"'
    nineEighth=$(slowHeadsCase 9 128)
  fi
  # The defaults: the places the file limit allows, a quarter of them (at most 256) per address.
  stopHost
  startHost ''
  fileLimit=$(awk '/^Max open files/ { print $4 }' "/proc/$hostPid/limits")
  oneShare=$(slowHeadsCase 0 "$slowHeads")
  nine=$(slowHeadsCase 9 128)
  thirty=$(slowHeadsCase 30 128)
fi

printf '\n%-58s %s\n' "case" "figure"
if part a; then
  printf '%-58s %s MiB\n' "host resident memory at start" "$before"
  printf '%-58s %s MiB\n' "after $uploads x ${uploadMib} MiB uploads without credentials" "$after"
  printf '%-58s %s\n' "  their answers (status:count)" "$uploadResult"
  awk -v a="$after" -v b="$before" 'BEGIN { printf "%-58s %+.1f MiB (aim: within 50 MiB)\n", "  growth", a - b }'
fi
if part b; then
  printf '%-58s %s ms (status %s; aim: under 100 ms)\n' "a cached correct login during $wrong wrong logins" "$latency" "$cachedStatus"
  printf '%-58s %s\n' "  the wrong logins' answers (status:count)" "$wrongAnswers"
fi
if part c; then
  printf '%s\n' "a signed-in user's page (median of 5; aim: under 100 ms) during slow heads that never end:"
  if [[ -z "$hostFileLimit" ]]; then
    printf '  %s\n' "maxConnections=\"1024\" (the earlier default), when one address may hold"
    slowHeadsLine "  every place: $slowHeads of one address" "$oneEvery"
    slowHeadsLine "  an eighth (the earlier default): 9 addresses x 128" "$nineEighth"
  fi
  places=$((fileLimit - (fileLimit / 2 < 1024 ? fileLimit / 2 : 1024)))
  places=$((places < 1000000 ? places : 1000000))
  share=$((places / 4 < 1 ? 1 : (places / 4 > 256 ? 256 : places / 4)))
  printf '  %s\n' "the defaults (file limit $fileLimit${hostFileLimit:+ (hard)}, so $places places; $share per address):"
  slowHeadsLine "$slowHeads of one address" "$oneShare"
  slowHeadsLine "9 addresses x 128" "$nine"
  slowHeadsLine "30 addresses x 128" "$thirty"
fi
