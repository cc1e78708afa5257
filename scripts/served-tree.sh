#!/usr/bin/env bash
# Whether an install tree is already served, asked before anything of it is touched: sourced by
# the run command (scripts/run.sh, before it installs or builds) and by scripts/serve.sh (before
# it empties its log or starts the tree's directory, whose start makes var/directory anew).
#
# The server of a tree records itself in <root>/var/serve.pid, which it keeps locked (flock)
# while it runs: its process id on the first line and, once the host listens, the address to
# open on the second. A record nobody holds locked is stale (its server has ended) and ignored.
# Besides the record, the tree's addresses are asked: the host's (<listen> of isapi-host.xml) and
# the directory's (<ldap uri> of platform.xml), which another server may hold.

# The first "<listen address port>" of the host configuration $1, as "address:port"; "" when
# there is none.
served_tree_host_address() {
  sed -n 's/.*<listen address="\([^"]*\)" port="\([0-9]*\)".*/\1:\2/p' "$1" 2>/dev/null | head -n 1 || true
}

# The "address:port" of the first <ldap uri="ldap://address:port/"> of the platform file $1; "".
served_tree_directory_address() {
  sed -n 's/.*<ldap uri="ldap:\/\/\([^/"]*\)\/*".*/\1/p' "$1" 2>/dev/null | head -n 1 || true
}

# True when something accepts a TCP connection on "address:port" $1 now.
served_tree_answers() {
  local address=${1%:*} port=${1##*:}
  [ -n "$address" ] && [ -n "$port" ] && [ "$port" != 0 ] || return 1
  (exec 3<>"/dev/tcp/$address/$port") 2>/dev/null
}

# " (process N, name)" for the process listening on TCP "address:port" $1 when it can be told; "".
served_tree_listener() {
  local pid
  command -v ss > /dev/null 2>&1 || return 0
  pid=$(ss -Htlnp "sport = :${1##*:}" 2>/dev/null | sed -n 's/.*pid=\([0-9]*\).*/\1/p' | head -n 1 || true)
  [ -n "$pid" ] || return 0
  printf ' (process %s, %s)' "$pid" "$(cat "/proc/$pid/comm" 2>/dev/null || echo unknown)"
}

# Whether the record of the tree at $1 is held by a running server: returns 0 and sets
# served_pid (its first line, "unknown" when empty) and served_url (its second, "" before the
# host listens) when another process holds its lock; returns 1, both "", when the record is
# missing, unheld (stale) or unreadable.
served_tree_record() {
  local record=$1/var/serve.pid locked=0
  served_pid=""
  served_url=""
  [ -f "$record" ] || return 1
  # 75: another holds the lock; an unreadable record is not taken for a server.
  flock -n -E 75 "$record" true 2>/dev/null || locked=$?
  [ "$locked" = 75 ] || return 1
  served_pid=$(sed -n 1p "$record" 2>/dev/null || true)
  served_url=$(sed -n 2p "$record" 2>/dev/null || true)
  served_pid=${served_pid:-unknown}
  return 0
}

# The tree at $1, whose configuration files are read from $2 (default: $1; a file missing there
# is looked for as its template <name>.in, as the source's deploy/default/ holds them): says on
# stderr what already serves it and returns 0 when something does; returns 1 when it is free.
# The record is asked first, so a second start names the process to stop.
tree_already_served() {
  local root=$1 config=${2:-$1}
  local pid="" url="" host_file host_address=""
  if served_tree_record "$root"; then
    pid=$served_pid
    url=$served_url
    if [ -z "$url" ]; then
      host_file=$config/isapi-host.xml
      [ -f "$host_file" ] || host_file=$config/isapi-host.xml.in
      host_address=$(served_tree_host_address "$host_file")
      [ -n "$host_address" ] && [ "${host_address##*:}" != 0 ] && url=http://$host_address/owa/
    fi
    if [ -n "$url" ]; then
      echo "Quodeck is already serving at $url (process $pid); stop it first." >&2
    else
      echo "Quodeck is already starting to serve $root (process $pid); stop it first." >&2
    fi
    return 0
  fi
  tree_addresses_taken "$root" "$config"
}

# The addresses alone of tree_already_served: says on stderr which one of the tree at $1
# (configuration in $2, default $1) something already answers on and returns 0; else 1. For the
# server that holds the tree's record itself.
tree_addresses_taken() {
  local config=${2:-$1} host_file platform_file host_address directory_address
  host_file=$config/isapi-host.xml
  [ -f "$host_file" ] || host_file=$config/isapi-host.xml.in
  platform_file=$config/platform.xml
  [ -f "$platform_file" ] || platform_file=$config/platform.xml.in
  host_address=$(served_tree_host_address "$host_file")
  directory_address=$(served_tree_directory_address "$platform_file")
  if served_tree_answers "$host_address"; then
    echo "The server's address http://$host_address/ is already taken$(served_tree_listener "$host_address");" \
      "stop what serves there first." >&2
    return 0
  fi
  if served_tree_answers "$directory_address"; then
    echo "The tree's directory address ldap://$directory_address/ is already taken$(served_tree_listener "$directory_address");" \
      "stop what serves there first." >&2
    return 0
  fi
  return 1
}
