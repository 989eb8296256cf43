#!/usr/bin/env bash
# Scans of the simulated device captured with scripts/capture.sh and decoded
# by tshark with tools/wireshark/revoro.lua: the packets the dissector shows
# must be, one for one, the headers the library's own trace shows it sent
# and received; faults carry their expert warning; a TLS capture decodes
# only with its key log.
#
# Usage: tests/wireshark/run.sh BUILD_DIR
# Needs root (capturing on loopback, a network namespace of its own, where
# the devices take the ports 80 and 443 that other dissectors claim),
# unshare, ip, tcpdump and tshark; without them it skips (exit 77), except
# under CI=true, where it must run.
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
lua=$src/tools/wireshark/revoro.lua

skip() {
  if [ "${CI:-}" = true ]; then
    echo "FAIL: $* (under CI=true the capture tests must run)"
    exit 1
  fi
  echo "skipped: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "capturing on loopback needs root"
command -v tcpdump >/dev/null || skip "tcpdump is not installed"
command -v tshark >/dev/null || skip "tshark is not installed"
command -v ip >/dev/null || skip "ip (iproute2) is not installed"
if [ -z "${REVORO_WIRESHARK_NETNS:-}" ]; then
  unshare --net true 2>/dev/null || skip "no network namespace can be made here"
  exec unshare --net env REVORO_WIRESHARK_NETNS=1 bash "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d)
devsim_pid=""
cleanup() {
  [ -z "$devsim_pid" ] || kill "$devsim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() { # what expected actual
  if [ "$2" = "$3" ]; then
    echo "ok   $1"
  else
    echo "FAIL $1"
    echo "     expected: $2"
    echo "     actual:   $3"
    failures=$((failures + 1))
  fi
}

# Starts one simulated device for one connection on a port; sets port.
devsim() { # port options...
  : > "$work/devsim.out"
  timeout 120 "$build/revoro-devsim" --once --quiet --port "$@" > "$work/devsim.out" 2> "$work/devsim.err" &
  devsim_pid=$!
  port=""
  for _ in $(seq 200); do
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/devsim.out")
    [ -n "$port" ] && return
    kill -0 "$devsim_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "FAIL: revoro-devsim did not start"; cat "$work/devsim.err"; exit 1
}

# Scans the device through the capture helper into $work/NAME; expects the
# scan's exit code.
capture() { # name expected-exit [-k] scan-options...
  local name=$1 expected=$2 rc=0 keep=()
  shift 2
  [ "${1:-}" != -k ] || { keep=(-k); shift; }
  REVORO_SCAN=$build/revoro-scan "$src/scripts/capture.sh" -d "$work/$name" "${keep[@]}" 127.0.0.1:"$port" \
    -o "$work/$name.img" -q "$@" > "$work/$name.out" 2>&1 || rc=$?
  wait "$devsim_pid" 2>/dev/null || true
  devsim_pid=""
  check "$name: scan exit code" "$expected" "$rc"
  [ -s "$work/$name/scan.pcap" ] || { echo "FAIL $name: no capture"; cat "$work/$name.out"; exit 1; }
  [ -f "$work/$name.tar.gz" ] || { echo "FAIL $name: no archive"; failures=$((failures + 1)); }
}

# One line per packet the dissector decoded: direction version length type.
decoded() { # pcap tshark-options...
  local pcap=$1
  shift
  tshark -r "$pcap" -X lua_script:"$lua" "$@" -Y revoro -T fields -E occurrence=a -E aggregator=, \
    -e revoro.direction -e revoro.version -e revoro.length -e revoro.type 2>/dev/null |
    awk -F'\t' '{ n = split($1, d, ","); split($2, v, ","); split($3, l, ","); split($4, t, ",")
                  for (i = 1; i <= n; i++) print d[i], v[i], l[i], t[i] }'
}

# The same from the trace: every header and read request the library sent
# or received, from its hex (a header received in pieces is traced in
# pieces).
traced() { # trace
  awk '
    function byte(s, i) { return (index("0123456789abcdef", substr(s, i, 1)) - 1) * 16 + index("0123456789abcdef", substr(s, i + 1, 1)) - 1 }
    function word(s, at) { return sprintf("%.0f", byte(s, at) + byte(s, at + 2) * 256 + byte(s, at + 4) * 65536 + byte(s, at + 6) * 16777216) }
    function type(s) { return "0x" substr(s, 23, 2) substr(s, 21, 2) substr(s, 19, 2) substr(s, 17, 2) }
    / (SCANPACKETHEADER|READSCLPACKET) (SEND|RECEIVE) MESSAGE: / {
      hex = $NF; sub(/\r$/, "", hex)
      dir = $0 ~ / SEND MESSAGE: / ? "driver to device" : "device to driver"
      size = $0 ~ / READSCLPACKET / ? 32 : 24
      held[dir] = held[dir] hex
      if (length(held[dir]) < size) next
      print dir, word(held[dir], 1), word(held[dir], 9), type(held[dir])
      held[dir] = ""
    }' "$1"
}

field() { # pcap field tshark-options...
  local pcap=$1 name=$2
  shift 2
  tshark -r "$pcap" -X lua_script:"$lua" "$@" -Y revoro -T fields -E occurrence=a -E aggregator=' ' -e "$name" \
    2>/dev/null | tr ' ' '\n' | sed '/^$/d'
}

count() { grep -c "$1" || true; }

# A device on a port another dissector claims is found when TCP tries the
# heuristics first, as the dissector's install steps say to set.
first=(-o tcp.try_heuristic_first:TRUE)

# 1. A whole scan with NOTYETs, every packet written in 5-byte pieces, so
# that headers and bodies are split across TCP segments; on HTTP's port.
devsim 80 --test-page 64x64 --notyet 1 --end-word 0xdeadbeef --piece 5
capture plain 0 --block 1024
pcap=$work/plain/scan.pcap
traced "$work/plain/TwainDriverLibrary.log" > "$work/plain.traced"
decoded "$pcap" "${first[@]}" > "$work/plain.decoded"
check "plain: the decoded packets are the traced ones" "$(cat "$work/plain.traced")" "$(cat "$work/plain.decoded")"
check "plain: packets by type" \
  "1 WRITEPACKET, 12 READREQUEST, 6 NOTYET, 5 data, 1 ENDOFIMAGEDATA" \
  "$(awk '{ n[$NF]++ } END { printf "%d WRITEPACKET, %d READREQUEST, %d NOTYET, %d data, %d ENDOFIMAGEDATA",
          n["0x00000001"], n["0x00000002"], n["0x80000002"], n["0x00000005"], n["0x80000004"] }' "$work/plain.decoded")"
check "plain: NOTYET comes from the device" "6" "$(count '^device to driver 2 12 0x80000002$' < "$work/plain.decoded")"
check "plain: request sizes" "$(printf '1024\n%.0s' $(seq 12))" "$(field "$pcap" revoro.request_size "${first[@]}")"
check "plain: end word" "0xdeadbeef" "$(field "$pcap" revoro.end_word "${first[@]}")"
check "plain: body lengths (command, blocks, end)" "4 1024 1024 1024 1024 13 4" \
  "$(field "$pcap" revoro.body_length "${first[@]}" | xargs)"
check "plain: no expert warning" "" \
  "$(tshark -r "$pcap" -X lua_script:"$lua" "${first[@]}" -Y '_ws.expert and revoro' 2>/dev/null)"
segments=$(tshark -r "$pcap" -Y 'tcp.len > 0 and tcp.len < 12' 2>/dev/null | wc -l)
check "plain: headers were split across segments" "yes" "$([ "$segments" -gt 0 ] && echo yes || echo "no ($segments)")"

check "plain: HTTP keeps its port unless heuristics go first" "" "$(decoded "$pcap")"
check "plain: Decode As, with the heuristic off" "$(cat "$work/plain.decoded")" \
  "$(decoded "$pcap" --disable-heuristic revoro_tcp -d "tcp.port==$port,revoro")"

# 2. A wrong version on the third block: decoded with its expert warning,
# and nothing after it, as the library stops there.
devsim 4000 --test-page 64x64 --wrong-version 2
capture wrong-version 9 --block 1024
pcap=$work/wrong-version/scan.pcap
traced "$work/wrong-version/TwainDriverLibrary.log" > "$work/wrong.traced"
decoded "$pcap" > "$work/wrong.decoded"
check "wrong version: the decoded packets are the traced ones" "$(cat "$work/wrong.traced")" "$(cat "$work/wrong.decoded")"
check "wrong version: the last packet carries version 3" "device to driver 3 1036 0x00000005" "$(tail -n 1 "$work/wrong.decoded")"
check "wrong version: one expert warning, on that packet" \
  "Version 3, not the expected 2: ND_Read refuses the packet" \
  "$(tshark -r "$pcap" -X lua_script:"$lua" -Y revoro.version_mismatch -T fields -e _ws.expert.message 2>/dev/null)"
check "wrong version: its severity" "Warning" \
  "$(tshark -r "$pcap" -X lua_script:"$lua" -Y revoro.version_mismatch -T fields -e _ws.expert.severity 2>/dev/null |
     sed 's/^6291456$/Warning/')"

# 3. TLS on HTTPS's port, its secrets kept by the library (-k, the scan's
# --keylog); the device logs its own too (SSLKEYLOGFILE). The capture shows
# nothing of the protocol without a key log and everything with either,
# found by the heuristic inside TLS.
device_keys=$work/device-keys.log
SSLKEYLOGFILE=$device_keys devsim 443 --tls --test-page 64x64 --notyet 1
capture tls 0 -k --tls --block 1024
pcap=$work/tls/scan.pcap
keys=$work/tls/tls-keys.log
check "tls: the key log is its owner's alone" "600" "$(stat -c %a "$keys")"
check "tls: the key log is in the archive" "tls/tls-keys.log" "$(tar tzf "$work/tls.tar.gz" | grep tls-keys)"
traced "$work/tls/TwainDriverLibrary.log" > "$work/tls.traced"
check "tls: without the key log nothing decodes" "" "$(decoded "$pcap")"
check "tls: without the key log it is TLS application data" "yes" \
  "$(tshark -r "$pcap" -Y tls.app_data 2>/dev/null | grep -q . && echo yes || echo no)"
check "tls: with the library's key log, the traced packets" "$(cat "$work/tls.traced")" \
  "$(decoded "$pcap" -o "tls.keylog_file:$keys")"
check "tls: with the device's key log, the same" "$(cat "$work/tls.traced")" \
  "$(decoded "$pcap" -o "tls.keylog_file:$device_keys")"

if [ "$failures" -ne 0 ]; then
  echo "wireshark: $failures check(s) FAILED"
  exit 1
fi
echo "wireshark: every check passed"
