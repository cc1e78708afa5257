#!/usr/bin/env bash
# Measures the show command for two users in one run and prints one table: a user the directory
# knows and one it does not (added to the users file as the operator's --set-password does), each
# with a page converted for them. Every show looks the user's language up in the directory; the
# known user's is found and kept in the cache, the unknown user's is not found, so every show of
# theirs asks the directory again.
#
# Each row: requests per second, p50 and p99 latency (wrk). The rows go in rounds (known, then
# unknown, then again), and the figure is the median of the rounds' shares unknown/known (the aim
# is 0.5x or better). Then, for each user, the LDAP connections the tree's slapd accepted and
# the searches it started during BENCH_SHOWS (10000) shows sent by 8 clients at once, each on
# one kept-alive connection (read from slapd's monitor, cn=Monitor).
#
# The server side is the disabled test ShowBench.DISABLED_ServeDirectoryUsers of
# tests/e2e/BenchShow.cpp (the e2e product tree in one process, its host, slapd and stubs on
# loopback ports of their own, chosen at run time). Not part of CI. Builds the default preset
# first; installs wrk when missing (no service is started by the install). Knobs: BENCH_SECONDS
# (10), BENCH_ROUNDS (3), BENCH_CONNECTIONS (64), BENCH_THREADS (4, wrk's), BENCH_SHOWS (10000).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-3}
connections=${BENCH_CONNECTIONS:-64}
threads=${BENCH_THREADS:-4}
shows=${BENCH_SHOWS:-10000}
clients=8

source scripts/bench-lib.sh
bench_install_tools

cmake --preset default >/dev/null
cmake --build --preset default -j 4 >/dev/null
binary=build/default/tests/e2e/e2e_bench_show

work=$(mktemp -d "${TMPDIR:-/tmp}/qd-benchusers-XXXXXX")
cleanup() {
  touch "$work/stop" 2>/dev/null || true
  [[ -n "${BENCH_SERVE_PID:-}" ]] && { wait "$BENCH_SERVE_PID" 2>/dev/null || kill "$BENCH_SERVE_PID" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

bench_serve bench-show-users "$binary" 'ShowBench.DISABLED_ServeDirectoryUsers' "$work"
hostPort=$(cat "$work/port")

for role in known unknown; do
  if [[ "$(cat "$work/$role-status")" != 200 ]] || ! grep -q "Line 0 of the benchmark document" "$work/$role-body"; then
    echo "bench-show-users: the $role user's show answered $(cat "$work/$role-status") without the page" >&2
    exit 1
  fi
done

# monitorValue <entry below cn=Monitor> <attribute>: a counter of slapd's monitor, read as the
# directory manager.
monitorValue() {
  ldapsearch -LLL -x -H "$(cat "$work/directory-uri")" -D "$(cat "$work/directory-manager")" \
    -y "$(cat "$work/directory-manager-password-file")" -b "$1,cn=Monitor" -s base \
    "$2" | awk -v a="$2:" '$1 == a { print $2 }'
}
# The connections slapd has accepted so far (the reading counts itself).
acceptedConnections() { monitorValue 'cn=Total,cn=Connections' monitorCounter; }
# The searches slapd has started so far (the reading counts itself).
startedSearches() { monitorValue 'cn=Search,cn=Operations' monitorOpInitiated; }

# wrk's arguments for a user's show.
wrkArgs() {
  local role=$1 header
  while IFS= read -r header; do [[ -n "$header" ]] && printf '%s\0%s\0' -H "$header"; done <"$work/$role-headers"
  printf '%s\0' "http://127.0.0.1:$hostPort$(cat "$work/$role-path")"
}

measure() {
  local role=$1 args
  mapfile -d '' args < <(wrkArgs "$role")
  bench_measure "$threads" "$connections" "$seconds" "${args[@]}"
}

# `count` shows of a user by `clients` curl processes at once, each over one kept connection;
# prints how many answers were not 200.
showMany() {
  local role=$1 count=$2 each config i pids=() url
  each=$(((count + clients - 1) / clients))
  url="http://127.0.0.1:$hostPort$(cat "$work/$role-path")"
  config="$work/$role.curl"
  {
    while IFS= read -r header; do [[ -n "$header" ]] && printf 'header = "%s"\n' "${header//\"/\\\"}"; done <"$work/$role-headers"
    printf 'write-out = "%%{http_code}\\n"\n'
    for ((i = 0; i < each; i++)); do
      printf 'url = "%s"\noutput = "/dev/null"\n' "$url"
    done
  } >"$config"
  for ((i = 0; i < clients; i++)); do
    curl -s -K "$config" >"$work/$role.codes.$i" &
    pids+=($!)
  done
  wait "${pids[@]}" || true
  cat "$work/$role".codes.* | grep -vc '^200$' || true
}

row() { printf '%-44s %12s %10s %10s\n' "$@"; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

echo
echo "$connections connections, ${seconds}s per row, $rounds rounds; wrk threads $threads"
row "case" "requests/s" "p50 ms" "p99 ms"
ratios=() knownRates=() unknownRates=()
for ((round = 1; round <= rounds; round++)); do
  read -r knownRps known50 known99 knownBad < <(measure known)
  row "show, a user the directory knows ($round)" "$knownRps" "$known50" "$known99"
  ((knownBad == 0)) || echo "  ($knownBad answers were not 2xx)"
  read -r unknownRps unknown50 unknown99 unknownBad < <(measure unknown)
  row "show, a user it does not know ($round)" "$unknownRps" "$unknown50" "$unknown99"
  ((unknownBad == 0)) || echo "  ($unknownBad answers were not 2xx)"
  knownRates+=("$knownRps")
  unknownRates+=("$unknownRps")
  ratios+=("$(awk -v u="$unknownRps" -v k="$knownRps" 'BEGIN { printf "%.3f", (k > 0 ? u / k : 0) }')")
done
echo "unknown/known per round: ${ratios[*]}"
awk -v r="$(median "${ratios[@]}")" -v k="$(median "${knownRates[@]}")" -v u="$(median "${unknownRates[@]}")" 'BEGIN {
  printf "unknown/known: %.2fx, the median of the rounds (aim 0.50x or better); median rates %d and %d requests/s\n", r, u, k }'

if command -v ldapsearch >/dev/null; then
  for role in known unknown; do
    searchesBefore=$(startedSearches)
    before=$(acceptedConnections)
    bad=$(showMany "$role" "$shows")
    after=$(acceptedConnections)
    searchesAfter=$(startedSearches)
    # After the first search reading: the two connection readings and the last search reading.
    echo "LDAP connections slapd accepted / searches it started for $shows shows of the $role user ($clients clients at once): $((after - before - 1)) / $((searchesAfter - searchesBefore - 3))$( ((bad == 0)) || echo " ($bad answers were not 200)")"
  done
else
  echo "(ldapsearch is missing: no count of LDAP connections)"
fi
