#!/usr/bin/env bash
# Installs what building and testing RevOro needs on Debian, when missing.
# As root it runs apt-get itself; otherwise it prints the line to run.
# Usage: scripts/setup.sh [extra-package ...]
set -euo pipefail

# tshark, tcpdump and iproute2: the capture tests (Wireshark dissector);
# iproute2 and nftables: the field-network suite; libexpat1-dev: the XML
# parser that reads revoro-trace's timeline back.
# gnutls-bin: the TLS interop table (gnutls-serv).
packages=(build-essential cmake pkg-config libssl-dev openssl gnutls-bin libgtest-dev libgmock-dev tshark tcpdump iproute2 nftables
  libexpat1-dev "$@")
missing=()
for pkg in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "setup: missing packages; install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
