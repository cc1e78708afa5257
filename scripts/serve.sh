#!/usr/bin/env bash
# Serves a built install tree as the run command does (scripts/run.sh builds, then runs this):
#
#   bash scripts/serve.sh <isapi-host> <install root> <log file>
#
# Starts the tree's directory (scripts/default-directory.sh) and the host, and sends everything
# they print to the log file (made anew; mode 0600). On stdout it prints one block, once the host
# listens and the engines' warm-up has ended (the extension's line "Quodeck engine warm-up ended:
# <how>", once the office helper it starts ahead is ready to convert, or failed, or there was
# nothing to start), so that the first view does not wait for the office suite's start: the
# address to open, the user, and the password when this start created the users file (the host
# makes it with the user "quodeck" and a random password), else which password it takes (the
# one the first start showed, or the one set since with --set-password) and how to set one. A warm-up that
# did not end ready, or has not ended 60 s after the host listens (then the block comes anyway),
# adds a note that the first office view will be slower.
# The password goes to the terminal only, never to the log. Ctrl-C or SIGTERM stops the host
# cleanly and then the directory; the directory also stops when the host ends on its own. Exits
# with the host's status; a host that fails is followed by the log's last lines. A tree already
# served (its record <root>/var/serve.pid held by a running start, or its host's or directory's
# address taken) is left as it is: the start says so and exits with 1.
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 <isapi-host> <install root> <log file>" >&2; exit 2; }
host=$1
root=$2
log=$3
scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# One server per tree, found before anything is touched: a second start leaves the log, the
# directory's database and every other file as they are, says what serves the tree and fails.
# The record var/serve.pid (scripts/served-tree.sh) stays locked on descriptor 9 for this
# script's life; the processes it starts do not inherit it, so the lock ends with this script.
# Descriptor 8, when the run command (scripts/run.sh) execs this script, holds its single-start
# lock: the host and the directory do not inherit that one either.
source "$scripts/served-tree.sh"
record=$root/var/serve.pid
(umask 077 && mkdir -p "$root/var") || exit 1
exec 9>>"$record"
if ! flock -n 9; then
  tree_already_served "$root" || echo "Quodeck is already serving $root; stop it first." >&2
  exit 1
fi
if tree_addresses_taken "$root"; then
  exit 1
fi
: > "$record"
echo "$$" >&9
(umask 077 && : > "$log")

# How long the block waits for the engines' warm-up once the host listens, in seconds.
warm_limit=60

# Which password a later start's block names: the first start keeps a digest of the users file
# it created (no key can be read from it), and a file that still has that digest still holds the
# password the first start showed; any other (set with --set-password, or made otherwise) holds
# the one set last.
users_digest() { sha256sum < "$root/var/users" 2>/dev/null | cut -d' ' -f1; }
first_digest=$root/var/users.first-start

# The block, from the host's "listening on <address>:<port>", on a first start the user and the
# password of the users file it created, and how the engines' warm-up ended ("" when it had not
# ended within the limit).
print_ready() {
  local address=$1 user=$2 password=$3 warm=$4
  echo
  echo "Quodeck is ready. Open http://$address/owa/ and log in"
  if [ -n "$password" ]; then
    echo "  user:     $user"
    echo "  password: $password   (made by this first start; it is not shown again)"
  else
    user=$(cut -d: -f1 "$root/var/users" 2>/dev/null | head -n 1)
    echo "  user:     ${user:-quodeck}"
    if [ -s "$first_digest" ] && [ "$(cat "$first_digest")" = "$(users_digest)" ]; then
      echo "  password: the one shown at the first start; to set another, stop the server and run"
    else
      echo "  password: the one set last with --set-password; to set another, stop the server and run"
    fi
    echo "            echo '<password>' | $host --set-password $root/var/users ${user:-quodeck}"
  fi
  case "$warm" in
    ready) ;;
    "") echo "Note: the office helper was still starting after ${warm_limit} s; the first office view will be slower." ;;
    *) echo "Note: no office helper was started ahead (warm-up: $warm); the first office view will be slower." ;;
  esac
  echo "Ctrl-C stops the server. What it prints goes to $log."
}

# Reads all the host prints (its standard output and error): every line goes to the log, but a
# created users file's password only reaches the block. The block comes once the host listens
# and the warm-up has ended, or warm_limit seconds after the host listens. Ignores Ctrl-C, so the
# host's last lines still reach the log; ends when the host's output does.
follow_host() {
  trap '' INT
  local line pending="" user="" password="" address="" warm="" ended="" shown="" deadline=0 left
  local wait_for=()
  while :; do
    wait_for=()
    if [ -n "$address" ] && [ -z "$shown" ]; then
      left=$((deadline - SECONDS))
      if [ "$left" -le 0 ]; then
        print_ready "$address" "$user" "$password" ""
        shown=1
        password=""
        continue
      fi
      wait_for=(-t "$left")
    fi
    if IFS= read -r "${wait_for[@]}" line; then
      line=$pending$line
      pending=""
    elif [ $? -gt 128 ]; then
      # The time is up; a line begun is kept for the next read.
      pending+=$line
      continue
    else
      [ -n "$pending$line" ] && echo "$pending$line" >> "$log"
      break
    fi
    case "$line" in
      "isapi-host: created users file "*"; user "*", password "*)
        password=${line##*, password }
        user=${line##*; user }
        user=${user%%, password *}
        echo "${line%%, password *} (its password was shown on the terminal)" >> "$log"
        (umask 077 && users_digest > "$first_digest") || true
        ;;
      "isapi-host: listening on "*)
        echo "$line" >> "$log"
        address=${line#isapi-host: listening on }
        echo "http://$address/owa/" >&9
        deadline=$((SECONDS + warm_limit))
        ;;
      "Quodeck engine warm-up ended: "*)
        echo "$line" >> "$log"
        if [ -z "$ended" ]; then
          ended=1
          warm=${line#Quodeck engine warm-up ended: }
        fi
        ;;
      *) echo "$line" >> "$log" ;;
    esac
    if [ -n "$address" ] && [ -n "$ended" ] && [ -z "$shown" ]; then
      print_ready "$address" "$user" "$password" "$warm"
      shown=1
      password=""
    fi
  done
}

source "$scripts/default-directory.sh"
host_pid=""
follow_pid=""
slapd_pid=""
pipe_dir=""
stop_all() {
  trap - EXIT INT TERM
  if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then
    kill -TERM "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
  fi
  # The host's last lines reach the log before the directory's.
  [ -n "$follow_pid" ] && wait "$follow_pid" 2>/dev/null || true
  [ -n "$pipe_dir" ] && rm -rf "$pipe_dir"
  stop_directory >> "$log" 2>&1
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if ! start_directory "$root" >> "$log" 2>&1; then
  echo "The tree's directory did not start; the last lines of $log:" >&2
  tail -n 20 "$log" >&2
  exit 1
fi
# The host's standard output and error reach follow_host through one pipe, in the order written.
pipe_dir=$(mktemp -d)
mkfifo -m 600 "$pipe_dir/host"
follow_host < "$pipe_dir/host" &
follow_pid=$!
"$host" --config "$root/isapi-host.xml" > "$pipe_dir/host" 2>&1 8>&- 9>&- &
host_pid=$!
set +e
wait "$host_pid"
status=$?
wait "$follow_pid"
set -e
host_pid=""
follow_pid=""
if [ "$status" -ne 0 ]; then
  echo "The server ended with status $status; the last lines of $log:" >&2
  tail -n 20 "$log" >&2
fi
exit "$status"
