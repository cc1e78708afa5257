#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the host need.
# Noninteractive, one apt-get update, only what is missing, and no service is started:
# a policy-rc.d that exits 101 stands in place while the packages install.
# LibreOffice (the office helper of the general engine loads it through LibreOfficeKit; the full
# core, not the -nogui one, whose missing Calc UI files keep spreadsheets from loading) and
# poppler (the PDF engine's helper) take about 406 MiB with what they pull in (README).
# Debian's chromium (the browser test, tests/e2e/BrowserTest.cpp) is installed where it can be:
# when it cannot (no root, no package source), the script says so and goes on, and that one
# test is skipped.
#
#   install-deps.sh [--serve] [--check]
#     --serve  only what building and serving the tree needs: the browser is left out (the run
#              command uses it; a browser that cannot be installed would be missing at every start)
#     --check  installs nothing: exits 0 when nothing is missing, else 1 with the missing
#              packages on standard output (the run command says it installs only then)
set -euo pipefail

serve_only=0
check_only=0
for arg in "$@"; do
  case "$arg" in
    --serve) serve_only=1 ;;
    --check) check_only=1 ;;
    *) echo "usage: $0 [--serve] [--check]" >&2; exit 2 ;;
  esac
done

PACKAGES=(
  build-essential cmake ninja-build g++ pkg-config ccache mold
  libgtest-dev libgmock-dev
  libpugixml-dev uuid-dev libssl-dev
  libldap-dev slapd ldap-utils
  libkrb5-dev krb5-kdc krb5-admin-server krb5-user
  libcurl4-openssl-dev libboost-dev
  clang libclang-rt-14-dev
  python3 curl
  libreoffice-core libreoffice-writer libreoffice-calc libreoffice-impress libreofficekit-dev
  libpoppler-cpp-dev poppler-utils
)
OPTIONAL_PACKAGES=(chromium)
[ "$serve_only" = 1 ] && OPTIONAL_PACKAGES=()

# One dpkg-query for every package (one each cost the run command two seconds at every start):
# a line "<name> <status>" per package it knows, none for one it does not (it then exits 1).
declare -A installed_set=()
while read -r name status; do
  if [ "$status" = "install ok installed" ]; then installed_set[$name]=1; fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" "${OPTIONAL_PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  [ -n "${installed_set[$p]:-}" ] || missing+=("$p")
done
optional=()
for p in "${OPTIONAL_PACKAGES[@]}"; do
  [ -n "${installed_set[$p]:-}" ] || optional+=("$p")
done
[ ${#missing[@]} -eq 0 ] && [ ${#optional[@]} -eq 0 ] && exit 0
if [ "$check_only" = 1 ]; then
  echo "install-deps: missing: ${missing[*]} ${optional[*]}"
  exit 1
fi

if [ "$(id -u)" -ne 0 ]; then
  if [ ${#missing[@]} -eq 0 ]; then
    echo "install-deps: ${optional[*]} not installed and not root; the browser test will be skipped" >&2
    exit 0
  fi
  echo "install-deps: missing packages (${missing[*]}) and not root; install them first" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
policy=/usr/sbin/policy-rc.d
had_policy=0
if [ -e "$policy" ]; then had_policy=1; cp -p "$policy" "$policy.quodeck-saved"; fi
restore_policy() {
  if [ "$had_policy" = 1 ]; then mv -f "$policy.quodeck-saved" "$policy"; else rm -f "$policy"; fi
}
trap restore_policy EXIT
printf '#!/bin/sh\nexit 101\n' > "$policy"
chmod 755 "$policy"

# slapd asks debconf questions on install; answer them so nothing waits for a terminal.
echo "slapd slapd/no_configuration boolean true" | debconf-set-selections
echo "krb5-config krb5-config/default_realm string QUODECK.TEST" | debconf-set-selections
echo "krb5-config krb5-config/kerberos_servers string localhost" | debconf-set-selections
echo "krb5-config krb5-config/admin_server string localhost" | debconf-set-selections
echo "krb5-admin-server krb5-admin-server/newrealm note" | debconf-set-selections

apt-get update -q || [ ${#missing[@]} -eq 0 ]
if [ ${#missing[@]} -gt 0 ]; then
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
if [ ${#optional[@]} -gt 0 ] && ! apt-get install -y -q --no-install-recommends "${optional[@]}"; then
  echo "install-deps: ${optional[*]} could not be installed; the browser test will be skipped" >&2
fi
