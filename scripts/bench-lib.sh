# Shared by the benchmark scripts (sourced, not run): nginx and wrk, a private nginx on loopback,
# wrk's figures. Not part of CI.

# The interpreter behind "python3", resolved once. Where python3 is a version manager's shim (a
# script that looks the version up at every call: about 2 s of processor each on a loaded
# machine), a benchmark's client that runs it for every view would load the very machine it
# measures; the scripts call this one instead.
bench_python=$(command python3 -c 'import sys; print(sys.executable)' 2>/dev/null || true)
[[ -n "$bench_python" ]] || bench_python=$(command -v python3 || echo python3)
python3() { "$bench_python" "$@"; }

# Installs nginx and wrk when missing; no service is started by the install.
bench_install_tools() {
  local missing=()
  command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || missing+=(nginx-light)
  command -v wrk >/dev/null || missing+=(wrk)
  command -v strace >/dev/null || missing+=(strace)
  ((${#missing[@]})) || return 0
  printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null || {
    rm -f /usr/sbin/policy-rc.d
    return 1
  }
  rm -f /usr/sbin/policy-rc.d
}

# Stops the isapi-host a benchmark started in the background (its pid in hostPid) and waits for
# it; nothing when none runs. Safe in an EXIT trap set before the host is started.
bench_stop_host() {
  if [[ -n "${hostPid:-}" ]]; then
    kill "$hostPid" 2>/dev/null || true
    wait "$hostPid" 2>/dev/null || true
  fi
  hostPid=""
}

# A free port on a loopback address ($1, 127.0.0.1 when not given).
bench_free_port() {
  python3 -c 'import socket, sys; s=socket.socket(); s.bind((sys.argv[1],0)); print(s.getsockname()[1])' \
    "${1:-127.0.0.1}"
}

# bench_start_nginx <folder for its files> <site root> <port> <worker processes>: starts nginx in
# the foreground of a background job with its own configuration; its pid in BENCH_NGINX_PID.
# nginx's workers drop to an unprivileged user: the site must be readable by everyone.
bench_start_nginx() {
  local dir=$1 site=$2 port=$3 workers=$4
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  types { text/html htm html; text/css css; application/javascript js; image/gif gif; }
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server { listen 127.0.0.1:$port; root $site; }
}
CONF
  "$(command -v nginx || echo /usr/sbin/nginx)" -c "$dir/nginx.conf" -p "$dir" &
  BENCH_NGINX_PID=$!
}

# bench_measure <wrk threads> <connections> <seconds> <wrk arguments...>: wrk's figures as
# "requests/s p50 p99 non-2xx" (latencies in ms).
bench_measure() {
  local threads=$1 connections=$2 seconds=$3 out
  shift 3
  out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$@")
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec:/ { rps = $2 }
    /Non-2xx or 3xx responses:/ { bad = $NF }
    /^ +50%/ { p50 = ms($2) }
    /^ +99%/ { p99 = ms($2) }
    END { printf "%.0f %.3f %.3f %d\n", rps, p50, p99, bad }' <<<"$out"
}

# bench_serve <name for messages> <binary> <disabled test> <folder>: starts a benchmark's server
# side, a disabled test that writes what the script needs into $QD_BENCH_DIR (<folder>), its port
# last, and serves until <folder>/stop exists; waits for <folder>/port. Its pid in
# BENCH_SERVE_PID (set before the wait, for the script's clean-up). Exits with the server's log
# when it ends early or does not start.
bench_serve() {
  local name=$1 binary=$2 test=$3 work=$4
  QD_BENCH_DIR=$work "$binary" --gtest_also_run_disabled_tests --gtest_filter="$test" >"$work/serve.log" 2>&1 &
  BENCH_SERVE_PID=$!
  for _ in $(seq 1200); do
    [[ -s "$work/port" ]] && return 0
    if ! kill -0 "$BENCH_SERVE_PID" 2>/dev/null; then
      echo "$name: the server side ended early" >&2
      cat "$work/serve.log" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "$name: the server side did not start" >&2
  cat "$work/serve.log" >&2
  exit 1
}

# bench_copy_tree <built tree> <copy> <directory port>: the default install tree copied for the
# bench, as the default tree's end-to-end test copies it: its own paths, its directory on a port
# of its own and its own var/, so that nothing of the run command's tree (its address, its
# directory's data and password) is touched while that one serves.
bench_copy_tree() {
  local from=$1 to=$2 ldapPort=$3 entry file
  mkdir -p "$to"
  for entry in "$from"/*; do
    [[ "$(basename "$entry")" == var ]] && continue
    cp -r "$entry" "$to/"
  done
  while IFS= read -r -d '' file; do
    grep -qF "$from" "$file" || continue
    FROM="$from" TO="$to" perl -pi -e 's/\Q$ENV{FROM}\E/$ENV{TO}/g' "$file"
  done < <(find "$to" -type f \( -name '*.xml' -o -name slapd.conf \) -print0)
  if ! grep -qF 'ldap://127.0.0.2:8389/' "$to/platform.xml"; then
    echo "bench: $to/platform.xml names no ldap://127.0.0.2:8389/ to move" >&2
    return 1
  fi
  sed -i "s|ldap://127.0.0.2:8389/|ldap://127.0.0.2:$ldapPort/|g" "$to/platform.xml"
  (umask 077 && mkdir -p "$to/var/Temp" "$to/var/ZorbaneLogs")
}

# bench_nested_odt <path> [depth] [count]: writes a small .odt document (about 1 KB) of <depth>
# (1,000) nested tables, on which the general engine's office helper spends seconds, up to its
# time limit at 1,000: the slow view the floods of bench-share.sh and bench-helpers.sh keep in
# flight. With <count>, <path> is a folder that receives <count> of them, nested-<i>.odt, each with
# bytes of its own (its innermost paragraph says its number), so no two views convert the same
# bytes.
bench_nested_odt() {
  python3 - "$1" "${2:-1000}" "${3:-}" <<'PY'
import os, sys, zipfile
depth = int(sys.argv[2])
NS = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
      'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
      'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"')
manifest = ('<?xml version="1.0" encoding="UTF-8"?>'
            '<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.2">'
            '<manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.text"/>'
            '<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/></manifest:manifest>')
def write(path, word):
    body = ("<table:table><table:table-column/><table:table-row><table:table-cell>" * depth + "<text:p>" + word +
            "</text:p>" + "</table:table-cell></table:table-row></table:table>" * depth)
    content = (f'<?xml version="1.0" encoding="UTF-8"?><office:document-content {NS} office:version="1.2">'
               f'<office:body><office:text>{body}</office:text></office:body></office:document-content>')
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.oasis.opendocument.text", compress_type=zipfile.ZIP_STORED)
        z.writestr("META-INF/manifest.xml", manifest)
        z.writestr("content.xml", content)
if sys.argv[3]:
    os.makedirs(sys.argv[1], exist_ok=True)
    for i in range(int(sys.argv[3])):
        write(os.path.join(sys.argv[1], "nested-%d.odt" % i), "deep %d" % i)
else:
    write(sys.argv[1], "deep")
PY
}

# bench_machine: the machine the figures are of, "nproc N, load A B C" (the 1, 5 and 15 minute
# load averages): one machine's figure is no claim about another's.
bench_machine() { printf 'nproc %s, load %s' "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"; }

