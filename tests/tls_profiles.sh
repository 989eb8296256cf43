#!/usr/bin/env bash
# Devices of every TLS age on loopback, for the interoperability table of
# tests/test_tls_profiles.cpp: `openssl s_server` and `gnutls-serv`
# processes, each speaking one protocol profile or presenting one kind of
# certificate. Keys and certificates are made here at start (nothing is kept
# in the repository). Every server listens on 127.0.0.1 at a port the
# system chose: gnutls-serv, which binds every interface and cannot be
# told otherwise, runs with tests/support/loopback_only.c preloaded.
#
#   tests/tls_profiles.sh start DIR [PROFILE...]   (default: every profile)
#   tests/tls_profiles.sh stop DIR
#   tests/tls_profiles.sh list
#
# start prints one line per profile once its server listens:
#   PROFILE PORT KEY-SHA256 CA-FILE
# (KEY-SHA256 the SHA-256 of the certificate's DER public key, as a pin is
# written; CA-FILE the root that signed the certificate, or - for a
# self-signed one). Each server ends by itself after
# REVORO_TLS_PROFILE_LIFETIME seconds (900 unless set) at the latest, should
# no stop come.
set -euo pipefail

lifetime=${REVORO_TLS_PROFILE_LIFETIME:-900}
here=$(cd "$(dirname "$0")" && pwd)

# profile: server, its protocol settings, the identity it presents
declare -A server protocol identity
profile() { server[$1]=$2 protocol[$1]=$3 identity[$1]=$4 all+=("$1"); }
all=()
ossl_all='ALL:@SECLEVEL=0'
weak='NONE:+VERS-TLS1.0:+RSA:+SHA1:+COMP-NULL:+SIGN-ALL'
profile tls1_3 openssl -tls1_3 rsa2048
profile tls1_2 openssl -tls1_2 rsa2048
profile tls1_2_no_secure_renegotiation gnutls 'NORMAL:-VERS-ALL:+VERS-TLS1.2:%DISABLE_SAFE_RENEGOTIATION' rsa2048
profile tls1_1 openssl -tls1_1 rsa2048
profile tls1 openssl -tls1 rsa2048
profile tls1_no_secure_renegotiation gnutls 'NORMAL:-VERS-ALL:+VERS-TLS1.0:%DISABLE_SAFE_RENEGOTIATION' rsa2048
profile tls1_rsa_no_extensions gnutls 'NONE:+VERS-TLS1.0:+AES-128-CBC:+RSA:+SHA1:+COMP-NULL:+SIGN-ALL:%NO_EXTENSIONS' rsa2048
profile tls1_2_no_ems_etm gnutls 'NORMAL:-VERS-ALL:+VERS-TLS1.2:%NO_SESSION_HASH:%NO_ETM' rsa2048
profile tls1_rsa1024_sha1 openssl -tls1 rsa1024
profile tls1_rsa1024_sha1_no_secure_renegotiation gnutls 'NORMAL:-VERS-ALL:+VERS-TLS1.0:%DISABLE_SAFE_RENEGOTIATION' rsa1024
profile tls1_2_rsa1024_sha1 openssl -tls1_2 rsa1024
profile tls1_2_ecdsa_p256 openssl -tls1_2 p256
profile tls1_2_ecdsa_p384 openssl -tls1_2 p384
profile tls1_2_chain openssl -tls1_2 chain
profile tls1_2_expired openssl -tls1_2 expired
profile tls1_3des gnutls "${weak/+RSA/+3DES-CBC:+RSA}" rsa2048
profile tls1_rc4 gnutls "${weak/+RSA/+ARCFOUR-128:+RSA}" rsa2048

usage() {
  echo "usage: $0 start DIR [PROFILE...] | stop DIR | list" >&2
  exit 2
}

quiet() { "$@" > /dev/null 2>> "$dir/openssl.log"; }

# A root and an intermediate CA, for the identities they sign.
cas() {
  [ -f "$dir/intermediate.pem" ] && return
  quiet openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 2 -subj /CN=revoro-test-root \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "$dir/root.key" -out "$dir/root.pem"
  quiet openssl req -new -newkey rsa:2048 -nodes -subj /CN=revoro-test-intermediate \
    -keyout "$dir/intermediate.key" -out "$dir/intermediate.csr"
  printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' > "$dir/ca.ext"
  quiet openssl x509 -req -in "$dir/intermediate.csr" -CA "$dir/root.pem" -CAkey "$dir/root.key" \
    -CAcreateserial -days 2 -sha256 -extfile "$dir/ca.ext" -out "$dir/intermediate.pem"
}

# A device certificate for 127.0.0.1 signed by a CA, valid from $4 to $5
# (openssl ca dates), so that an expired one can be made too.
signed() {
  local name=$1 ca=$2 start=$3 end=$4
  quiet openssl req -new -newkey rsa:2048 -nodes -subj "/CN=revoro-$name" \
    -keyout "$dir/$name.key" -out "$dir/$name.csr"
  local db=$dir/ca-$name
  mkdir -p "$db"
  : > "$db/index.txt"
  cat > "$db/ca.cnf" << EOF
[ca]
default_ca = this
[this]
database = $db/index.txt
new_certs_dir = $db
serial = $db/serial
default_md = sha256
policy = any
copy_extensions = none
x509_extensions = device
[any]
commonName = supplied
[device]
basicConstraints = CA:FALSE
subjectAltName = IP:127.0.0.1
EOF
  openssl rand -hex 8 > "$db/serial"
  quiet openssl ca -batch -notext -config "$db/ca.cnf" -cert "$dir/$ca.pem" -keyfile "$dir/$ca.key" \
    -startdate "$start" -enddate "$end" -in "$dir/$name.csr" -out "$dir/$name.pem"
}

identity() {
  local name=$1
  [ -f "$dir/$name.pem" ] && return
  case $name in
    rsa2048) quiet openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 2 -subj /CN=revoro-rsa2048 \
               -keyout "$dir/$name.key" -out "$dir/$name.pem" ;;
    rsa1024) quiet openssl req -x509 -newkey rsa:1024 -sha1 -nodes -days 2 -subj /CN=revoro-rsa1024 \
               -keyout "$dir/$name.key" -out "$dir/$name.pem" ;;
    p256 | p384)
      quiet openssl req -x509 -newkey ec -pkeyopt "ec_paramgen_curve:P-${name#p}" -sha256 -nodes -days 2 \
        -subj "/CN=revoro-$name" -keyout "$dir/$name.key" -out "$dir/$name.pem" ;;
    chain)
      cas
      signed chain intermediate "$(date -u -d '-1 hour' +%Y%m%d%H%M%SZ)" "$(date -u -d '+2 days' +%Y%m%d%H%M%SZ)" ;;
    expired)
      cas
      signed expired root 20200101000000Z 20200201000000Z ;;
    *) echo "unknown identity $name" >&2; exit 2 ;;
  esac
}

ca_of() {
  case $1 in
    chain | expired) echo "$dir/root.pem" ;;
    *) echo - ;;
  esac
}

fingerprint() {
  openssl x509 -in "$1" -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha256 -r | cut -d' ' -f1
}

launch() {
  local p=$1 id=${identity[$1]}
  local key=$dir/$id.key cert=$dir/$id.pem
  if [ "${server[$p]}" = openssl ]; then
    local chain=()
    [ "$id" != chain ] || chain=(-cert_chain "$dir/intermediate.pem")
    # -www answers each connection on its own and never reads standard input.
    timeout "$lifetime" openssl s_server -accept 127.0.0.1:0 -www "${protocol[$p]}" -cipher "$ossl_all" \
      -key "$key" -cert "$cert" "${chain[@]}" < /dev/null > "$dir/$p.out" 2>&1 &
  else
    [ -f "$dir/loopback_only.so" ] ||
      cc -shared -fPIC -O2 -o "$dir/loopback_only.so" "$here/support/loopback_only.c" -ldl
    LD_PRELOAD=$dir/loopback_only.so timeout "$lifetime" gnutls-serv -p 0 --http --priority "${protocol[$p]}" \
      --x509keyfile "$key" --x509certfile "$cert" < /dev/null > "$dir/$p.out" 2>&1 &
  fi
  echo $! >> "$dir/pids"
}

start() {
  dir=$1
  shift
  local profiles=("$@")
  [ ${#profiles[@]} -gt 0 ] || profiles=("${all[@]}")
  mkdir -p "$dir"
  local p
  for p in "${profiles[@]}"; do
    [ -n "${server[$p]:-}" ] || { echo "unknown profile $p" >&2; exit 2; }
    identity "${identity[$p]}"
    # Made here, not by the background job's redirection, so the wait below
    # never reads a file that does not exist yet.
    : > "$dir/$p.out"
    launch "$p"
  done
  for p in "${profiles[@]}"; do
    local port="" waited=0
    while [ -z "$port" ]; do
      port=$(sed -n 's/^ACCEPT .*:\([0-9][0-9]*\)$/\1/p' "$dir/$p.out" | head -n 1)
      [ -n "$port" ] && break
      if [ $waited -ge 100 ]; then
        echo "$p: ${server[$p]} did not listen within 10 s:" >&2
        cat "$dir/$p.out" >&2
        exit 1
      fi
      sleep 0.1
      waited=$((waited + 1))
    done
    echo "$p $port $(fingerprint "$dir/${identity[$p]}.pem") $(ca_of "${identity[$p]}")"
  done
}

stop() {
  local dir=$1
  [ -f "$dir/pids" ] || return 0
  local pid
  while read -r pid; do kill "$pid" 2> /dev/null || true; done < "$dir/pids"
  rm -f "$dir/pids"
}

[ $# -ge 1 ] || usage
case $1 in
  start) [ $# -ge 2 ] || usage; shift; start "$@" ;;
  stop) [ $# -eq 2 ] || usage; stop "$2" ;;
  list) printf '%s\n' "${all[@]}" ;;
  *) usage ;;
esac
