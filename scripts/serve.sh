#!/usr/bin/env bash
# Serves a built install tree as the run command does (scripts/run.sh builds, then runs this):
#
#   bash scripts/serve.sh <isapi-host> <install root> <log file>
#
# Starts the tree's directory (scripts/default-directory.sh) and the host, and sends everything
# they print to the log file (made anew; mode 0600). On stdout it prints one block, once the host
# listens: the address to open, the user, and the password when this start created the users
# file (the host makes it with the user "quodeck" and a random password), else how to set one.
# The password goes to the terminal only, never to the log. Ctrl-C or SIGTERM stops the host
# cleanly and then the directory; the directory also stops when the host ends on its own. Exits
# with the host's status; a host that fails is followed by the log's last lines.
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 <isapi-host> <install root> <log file>" >&2; exit 2; }
host=$1
root=$2
log=$3
scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
(umask 077 && : > "$log")

# The block, from the host's "listening on <address>:<port>" and, on a first start, the user and
# the password of the users file it created.
print_ready() {
  local address=$1 user=$2 password=$3
  echo
  echo "Quodeck is ready. Open http://$address/owa/ and log in"
  if [ -n "$password" ]; then
    echo "  user:     $user"
    echo "  password: $password   (made by this first start; it is not shown again)"
  else
    user=$(cut -d: -f1 "$root/var/users" 2>/dev/null | head -n 1)
    echo "  user:     ${user:-quodeck}"
    echo "  password: the one shown at the first start; to set another, stop the server and run"
    echo "            echo '<password>' | $host --set-password $root/var/users ${user:-quodeck}"
  fi
  echo "Ctrl-C stops the server. What it prints goes to $log."
}

# Reads the host's stdout: every line goes to the log, but a created users file's password only
# reaches the block. Ignores Ctrl-C, so the host's last lines still reach the log.
follow_host() {
  trap '' INT
  local line user="" password=""
  while IFS= read -r line; do
    case "$line" in
      "isapi-host: created users file "*"; user "*", password "*)
        password=${line##*, password }
        user=${line##*; user }
        user=${user%%, password *}
        echo "${line%%, password *} (its password was shown on the terminal)" >> "$log"
        ;;
      "isapi-host: listening on "*)
        echo "$line" >> "$log"
        print_ready "${line#isapi-host: listening on }" "$user" "$password"
        password=""
        ;;
      *) echo "$line" >> "$log" ;;
    esac
  done
}

source "$scripts/default-directory.sh"
host_pid=""
slapd_pid=""
stop_all() {
  trap - EXIT INT TERM
  if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then
    kill -TERM "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
  fi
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
"$host" --config "$root/isapi-host.xml" > >(follow_host) 2>> "$log" &
host_pid=$!
set +e
wait "$host_pid"
status=$?
set -e
host_pid=""
if [ "$status" -ne 0 ]; then
  echo "The server ended with status $status; the last lines of $log:" >&2
  tail -n 20 "$log" >&2
fi
exit "$status"
