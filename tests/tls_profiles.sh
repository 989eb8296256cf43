#!/usr/bin/env bash
# Devices of every TLS age on loopback, for the handshake profile tests:
# `openssl s_server` processes with their own security level at 0, keys and
# certificates made here at start (nothing is kept in the repository).
#
#   tests/tls_profiles.sh start DIR [PROFILE...]   (default: every profile)
#   tests/tls_profiles.sh stop DIR
#
# start prints one line per profile once its server listens:
#   PROFILE PORT KEY-SHA256
# (the SHA-256 of the certificate's DER public key, as a pin is written).
# Each server ends by itself after REVORO_TLS_PROFILE_LIFETIME seconds (900
# unless set) at the latest, should no stop come.
set -euo pipefail

lifetime=${REVORO_TLS_PROFILE_LIFETIME:-900}

# profile: protocol option, key, certificate digest
declare -A protocol=([tls1_3]=-tls1_3 [tls1_2]=-tls1_2 [tls1_1]=-tls1_1 [tls1]=-tls1 [tls1_rsa1024_sha1]=-tls1)
declare -A key=([tls1_3]=rsa2048 [tls1_2]=rsa2048 [tls1_1]=rsa2048 [tls1]=rsa2048 [tls1_rsa1024_sha1]=rsa1024)
declare -A digest=([rsa2048]=-sha256 [rsa1024]=-sha1)
all=(tls1_3 tls1_2 tls1_1 tls1 tls1_rsa1024_sha1)

usage() {
  echo "usage: $0 start DIR [PROFILE...] | stop DIR" >&2
  exit 2
}

identity() {
  local dir=$1 name=$2
  [ -f "$dir/$name.pem" ] && return
  openssl req -x509 -newkey "rsa:${name#rsa}" "${digest[$name]}" -nodes -days 2 -subj "/CN=revoro-$name" \
    -keyout "$dir/$name.key" -out "$dir/$name.pem" 2> "$dir/$name.req.log"
}

fingerprint() {
  openssl x509 -in "$1" -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha256 -r | cut -d' ' -f1
}

start() {
  local dir=$1
  shift
  local profiles=("$@")
  [ ${#profiles[@]} -gt 0 ] || profiles=("${all[@]}")
  mkdir -p "$dir"
  local p
  for p in "${profiles[@]}"; do
    [ -n "${protocol[$p]:-}" ] || { echo "unknown profile $p" >&2; exit 2; }
    identity "$dir" "${key[$p]}"
    # Made here, not by the background job's redirection, so the wait below
    # never reads a file that does not exist yet.
    : > "$dir/$p.out"
    # -www answers each connection on its own and never reads standard input.
    timeout "$lifetime" openssl s_server -accept 127.0.0.1:0 -www "${protocol[$p]}" -cipher 'ALL:@SECLEVEL=0' \
      -key "$dir/${key[$p]}.key" -cert "$dir/${key[$p]}.pem" < /dev/null > "$dir/$p.out" 2>&1 &
    echo $! >> "$dir/pids"
  done
  for p in "${profiles[@]}"; do
    local port="" waited=0
    while [ -z "$port" ]; do
      port=$(sed -n 's/^ACCEPT .*:\([0-9][0-9]*\)$/\1/p' "$dir/$p.out")
      [ -n "$port" ] && break
      if [ $waited -ge 100 ]; then
        echo "$p: s_server did not listen within 10 s:" >&2
        cat "$dir/$p.out" >&2
        exit 1
      fi
      sleep 0.1
      waited=$((waited + 1))
    done
    echo "$p $port $(fingerprint "$dir/${key[$p]}.pem")"
  done
}

stop() {
  local dir=$1
  [ -f "$dir/pids" ] || return 0
  local pid
  while read -r pid; do kill "$pid" 2> /dev/null || true; done < "$dir/pids"
  rm -f "$dir/pids"
}

[ $# -ge 2 ] || usage
case $1 in
  start) shift; start "$@" ;;
  stop) stop "$2" ;;
  *) usage ;;
esac
