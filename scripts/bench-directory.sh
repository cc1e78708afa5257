#!/usr/bin/env bash
# Measures the host against a directory that hangs: a copy of the default tree whose directory
# (slapd) is stopped with SIGSTOP (not down: it accepts connections and answers nothing) before
# the host starts. It prints the time from the host's start to its first answer (the start page
# "/"), then the times of two views of the sample text one after the other (each should answer
# error 64, "The viewer is not available at the moment."), then, after SIGCONT, the time until a
# view of the sample text is converted again; and, after the directory is stopped for good
# (SIGTERM), the host's sockets to the directory's port that stay in CLOSE-WAIT.
#
#   bash scripts/bench-directory.sh
#   BENCH_BEFORE=<build folder> bash scripts/bench-directory.sh
#
# BENCH_BEFORE names another build folder (an earlier commit's install/ and host/isapi-host) to
# play the same run on first, so that both are printed side by side. The run uses a copy of the
# tree, with its own directory and host ports, so the run command may serve meanwhile.
# BENCH_LOG=1 switches the copy's extension and filter logs on (level 1, into the copy's
# var/ZorbaneLogs), and BENCH_KEEP=1 keeps the copies and says where. Not part of CI.
set -euo pipefail
cd "$(dirname "$0")/.."

hostPid=""
slapd_pid=""
work=""
source scripts/bench-lib.sh
source scripts/default-directory.sh
trap 'bench_stop_host; [[ -n "$slapd_pid" ]] && kill -CONT "$slapd_pid" 2>/dev/null; stop_directory
  if [[ -n "${BENCH_KEEP:-}" ]]; then echo "kept: $work" >&2; elif [[ -n "$work" ]]; then rm -rf "$work"; fi' EXIT

cmake --build build/default -j 6 --target qd_serve >/dev/null
work=$(mktemp -d)

b64() { printf '%s' "$1" | base64 -w0 | sed 's/+/%2B/g; s|/|%2F|g; s/=/%3D/g'; }
view="/X-Quodeck/Quodeck.srf?cmd=viewattachment&tt=unc&fn=$(b64 readme.txt)&URL=$(b64 'file:\\quodeck\samples\readme.txt')"

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }

# The host's sockets to TCP port $2 in CLOSE-WAIT, of process $1.
close_wait_count() {
  ss -Htanp state close-wait "dport = :$2" 2>/dev/null | grep -c "pid=$1," || true
}

# run_one <label> <build folder>: one run on a fresh copy of that build's tree.
run_one() {
  local label=$1 build=$2 root origin file ldapPort port users auth start listen first second healed code body t
  root="$work/$label"
  ldapPort=$(bench_free_port 127.0.0.2)
  bench_copy_tree "$(realpath "$build/install")" "$root" "$ldapPort"
  # A build folder copied from elsewhere (BENCH_BEFORE) names the root it was built in.
  origin=$(sed -n 's/.*<installRoot path="\([^"]*\)".*/\1/p' "$root/isapi-host.xml")
  if [[ -n "$origin" && "$origin" != "$root" ]]; then
    while IFS= read -r -d '' file; do
      FROM="$origin" TO="$root" perl -pi -e 's/\Q$ENV{FROM}\E/$ENV{TO}/g' "$file"
    done < <(find "$root" -type f \( -name '*.xml' -o -name slapd.conf \) -print0)
  fi
  if [[ -n "${BENCH_LOG:-}" ]]; then
    sed -i 's|<ITEM ID="14" DESCR="\([^"]*\)" VALUE="0"/>|<ITEM ID="14" DESCR="\1" VALUE="1"/>|' \
      "$root/Quodeck/Settings/SWSettings.xml" "$root/Tervalis/Settings/TervalisSettings.xml"
  fi
  port=$(bench_free_port 127.0.0.2)
  sed -i "s|<listen address=\"127.0.0.2\" port=\"[0-9]*\"/>|<listen address=\"127.0.0.2\" port=\"$port\"/>|" \
    "$root/isapi-host.xml"
  users="$root/var/users"
  echo 'bench-password' | "$build/host/isapi-host" --set-password "$users" quodeck >/dev/null
  auth="quodeck:bench-password"
  start_directory "$root" >/dev/null 2>&1
  kill -STOP "$slapd_pid"

  start=$(now)
  LD_LIBRARY_PATH="$(realpath "$build/install/System32")" "$build/host/isapi-host" --config "$root/isapi-host.xml" \
    >"$root/host.log" 2>&1 &
  hostPid=$!
  listen=""
  for _ in $(seq 1200); do
    if curl -s -o /dev/null -m 2 "http://127.0.0.2:$port/"; then
      listen=$(since "$start")
      break
    fi
    kill -0 "$hostPid" 2>/dev/null || break
    sleep 0.05
  done
  [[ -n "$listen" ]] || { echo "$label: the host did not answer" >&2; cat "$root/host.log" >&2; return 1; }

  one_view() {  # prints "<seconds> <error number or page>"
    body=$(curl -s -m 120 -u "$auth" -w '\n%{time_total}' "http://127.0.0.2:$port$view") || true
    t=$(tail -n 1 <<<"$body")
    code=$(grep -o '([0-9]* - 0x' <<<"$body" | head -n 1 | sed 's/(\([0-9]*\).*/\1/' || true)
    if [[ -z "$code" ]] && grep -q '/cmd/show/file/' <<<"$body"; then code=page; fi
    printf '%.2f %s\n' "$t" "${code:-?}"
  }
  first=$(one_view)
  second=$(one_view)

  kill -CONT "$slapd_pid"
  start=$(now)
  healed="never (60 s)"
  for _ in $(seq 600); do
    if [[ "$(one_view | cut -d' ' -f2)" == page ]]; then
      healed=$(since "$start")
      break
    fi
    sleep 0.1
  done

  # The directory goes away for good: what the host holds to it is closed, or stays.
  kill "$slapd_pid"
  wait "$slapd_pid" 2>/dev/null || true
  slapd_pid=""
  sleep 2
  local waitAt2 waitAt15
  waitAt2=$(close_wait_count "$hostPid" "$ldapPort")
  sleep 13
  waitAt15=$(close_wait_count "$hostPid" "$ldapPort")
  bench_stop_host

  printf '%-8s %10s %18s %18s %14s %14s\n' "$label" "$listen" "$first" "$second" "$healed" "$waitAt2/$waitAt15"
}

echo "nproc $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %10s %18s %18s %14s %14s\n' "build" "listen s" "view 1 (s, error)" "view 2 (s, error)" "healed s" "CLOSE-WAIT 2s/15s"
if [[ -n "${BENCH_BEFORE:-}" ]]; then run_one before "$BENCH_BEFORE"; fi
run_one after build/default
echo "load after $(cut -d' ' -f1-3 /proc/loadavg)"
