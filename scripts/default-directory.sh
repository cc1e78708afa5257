#!/usr/bin/env bash
# The default install tree's directory: a private slapd holding <root>/directory/directory.ldif,
# on the loopback address <root>/platform.xml names (<ldap uri="ldap://127.0.0.2:8389/">).
# Sourced by the run command (scripts/run.sh), which stops it with the host; also run on its own
# by the default tree's end-to-end test on a copy of the tree:
#
#   source scripts/default-directory.sh; start_directory <root>   # sets slapd_pid
#   bash scripts/default-directory.sh <root>                      # prints slapd's pid
#
# Everything is made anew at every start below <root>/var/directory (mode 0700): the database,
# the live slapd.conf (the tree's directory/slapd.conf with the directory manager's password)
# and the service account's password, which goes to <root>/var/directory.secret (mode 0600),
# where platform.xml's <bind passwordFile> names it. slapd stays in the foreground of its own
# (a child of the caller), logging to <root>/var/directory/slapd.log.

# A random password of letters and digits.
make_directory_password() { head -c 48 /dev/urandom | base64 -w0 | tr -dc 'A-Za-z0-9' | cut -c1-24; }

# Starts the directory of the tree at $1; sets slapd_pid. Returns non-zero, saying why on stderr,
# when it cannot (slapd then is not left running).
start_directory() {
  local root="$1"
  local state="$root/var/directory"
  local uri hostport manager_password service_password
  uri=$(sed -n 's/.*<ldap uri="\(ldap:\/\/[^"]*\)".*/\1/p' "$root/platform.xml" | head -n 1)
  hostport=${uri#ldap://}
  hostport=${hostport%%/*}
  if [ -z "$uri" ] || [ -z "$hostport" ] || [ "${hostport%:*}" = "$hostport" ]; then
    echo "directory: $root/platform.xml names no <ldap uri=\"ldap://address:port/\">" >&2
    return 1
  fi
  # Asked before anything below var/ is made anew: a directory that answers there already may be
  # the running tree's, whose database this start must not take away.
  if (exec 3<>"/dev/tcp/${hostport%:*}/${hostport##*:}") 2>/dev/null; then
    echo "directory: $uri already answers (is the tree already served?); nothing was changed" >&2
    return 1
  fi
  (
    umask 077
    rm -rf "$state"
    mkdir -p "$state/db"
  ) || return 1
  manager_password=$(make_directory_password)
  service_password=$(make_directory_password)
  (
    umask 077
    { cat "$root/directory/slapd.conf"; echo "rootpw $manager_password"; } > "$state/slapd.conf"
    printf '%s' "$manager_password" > "$state/manager.pw"
    sed "s/%SERVICE_PASSWORD%/$service_password/" "$root/directory/directory.ldif" > "$state/data.ldif"
  ) || return 1

  # slapd leaves the caller's descriptors 8 and 9 (the run command's single-start lock and the
  # tree's record lock, scripts/run.sh and scripts/serve.sh) closed.
  /usr/sbin/slapd -f "$state/slapd.conf" -h "$uri" -d 0 > "$state/slapd.log" 2>&1 8>&- 9>&- &
  slapd_pid=$!
  local tries=0
  until (exec 3<>"/dev/tcp/${hostport%:*}/${hostport##*:}") 2>/dev/null; do
    if ! kill -0 "$slapd_pid" 2>/dev/null || [ "$tries" -ge 150 ]; then
      echo "directory: slapd did not start on $uri (is the port taken?):" >&2
      tail -n 20 "$state/slapd.log" >&2
      stop_directory
      return 1
    fi
    tries=$((tries + 1))
    sleep 0.1
  done
  if ! LDAPNOINIT=1 ldapadd -x -H "$uri" -D "CN=Manager,DC=quodeck,DC=local" -y "$state/manager.pw" \
      -f "$state/data.ldif" > "$state/ldapadd.log" 2>&1; then
    echo "directory: the data could not be loaded:" >&2
    tail -n 20 "$state/ldapadd.log" >&2
    stop_directory
    return 1
  fi
  rm -f "$state/data.ldif" "$root/var/directory.secret"
  (umask 077 && printf '%s' "$service_password" > "$root/var/directory.secret") || { stop_directory; return 1; }
  echo "directory: the tree's directory answers on $uri" >&2
}

# Stops the slapd start_directory started (SIGTERM, then SIGKILL after 5 s).
stop_directory() {
  [ -n "${slapd_pid:-}" ] || return 0
  if kill -0 "$slapd_pid" 2>/dev/null; then
    kill -TERM "$slapd_pid" 2>/dev/null || true
    local i
    for i in $(seq 50); do kill -0 "$slapd_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$slapd_pid" 2>/dev/null || true
  fi
  wait "$slapd_pid" 2>/dev/null || true
  slapd_pid=""
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  [ $# -eq 1 ] || { echo "usage: $0 <install root>" >&2; exit 2; }
  start_directory "$1"
  echo "$slapd_pid"
fi
