#!/usr/bin/env bash
# Records one scan for support: runs revoro-scan with its own trace while
# tcpdump captures the device's port, then packs the trace, the capture and
# a note of what was run into one archive to send.
#
# Usage: scripts/capture.sh [-d DIR] [-i IFACE] [-k] [--] [revoro-scan options] HOST:PORT
#   -d DIR    where the files go (default revoro-capture-YYYYMMDD-HHMMSS);
#             the archive is DIR.tar.gz beside it
#   -i IFACE  the interface to capture on (default lo for a loopback device,
#             any otherwise)
#   -k        with --tls: keep this scan's TLS secrets in DIR/tls-keys.log,
#             so that the capture can be decrypted; whoever has the archive
#             can then read the scan
# Environment: REVORO_SCAN (default: build/revoro-scan of this tree, else
# revoro-scan on the PATH).
#
# DIR holds TwainDriverLibrary.log (the trace), scan.pcap (open it in
# Wireshark with tools/wireshark/revoro.lua), capture.txt (the command, the
# exit code, tcpdump's counts). Capturing needs root or CAP_NET_RAW.
# Exits with revoro-scan's exit code, so a failed scan is still recorded;
# 20 when the capture cannot be made.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
dir=""
iface=""
keys=0
while [ $# -gt 0 ]; do
  case $1 in
    -k) keys=1; shift ;;
    -d) [ $# -ge 2 ] || { echo "capture: -d wants a directory" >&2; exit 2; }; dir=$2; shift 2 ;;
    -i) [ $# -ge 2 ] || { echo "capture: -i wants an interface" >&2; exit 2; }; iface=$2; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { sed -n '6,16p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

endpoint=""
for arg in "$@"; do
  case $arg in
    --trace|--trace=*) echo "capture: leave out --trace: the capture traces the scan into its own directory" >&2; exit 2 ;;
    --demo) echo "capture: --demo has no device port to capture; run revoro-devsim and scan it" >&2; exit 2 ;;
    --keylog|--keylog=*) echo "capture: use -k to keep the TLS secrets with the capture" >&2; exit 2 ;;
    -*) ;;
    *:*) endpoint=$arg ;;
  esac
done
port=${endpoint##*:}
host=${endpoint%:*}
host=${host#[}
host=${host%]}
case $port in
  '' | *[!0-9]*) echo "capture: no HOST:PORT among the arguments" >&2; exit 2 ;;
esac

scan=${REVORO_SCAN:-}
if [ -z "$scan" ]; then
  if [ -x "$here/../build/revoro-scan" ]; then scan=$here/../build/revoro-scan; else scan=$(command -v revoro-scan || true); fi
fi
[ -n "$scan" ] && [ -x "$scan" ] || { echo "capture: no revoro-scan (build it, or set REVORO_SCAN)" >&2; exit 20; }
command -v tcpdump >/dev/null || { echo "capture: tcpdump is not installed (apt-get install tcpdump)" >&2; exit 20; }

if [ -z "$iface" ]; then
  case $host in
    127.* | localhost | ::1) iface=lo ;;
    *) iface=any ;;
  esac
fi
filter="tcp port $port"
if [[ $host =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]]; then filter="$filter and host $host"; fi

[ -n "$dir" ] || dir=revoro-capture-$(date +%Y%m%d-%H%M%S)
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
pcap=$dir/scan.pcap
raw=$dir/.scan.raw.pcap
trace=$dir/TwainDriverLibrary.log
note=$dir/capture.txt

# A datagram to a port nobody listens on marks the end of the capture: once
# it is in the file, so is every packet before it.
marker_port=9
marker=revoro-capture-end-$$-$RANDOM$RANDOM
capture_filter="($filter)"
case $iface in
  lo | any) capture_filter="$capture_filter or (udp dst port $marker_port and dst host 127.0.0.1)" ;;
esac

# As root tcpdump would drop to its own user and then could not write here.
keep_user=()
[ "$(id -u)" -ne 0 ] || keep_user=(-Z root)
started=$(date -u '+%Y-%m-%d %H:%M:%S')
: > "$dir/tcpdump.err"
# A large buffer, filled in blocks rather than a wake-up for every packet:
# a device that writes in small pieces must not make the kernel drop any.
tcpdump -i "$iface" -B 32768 -U -s 0 "${keep_user[@]}" -w "$raw" "$capture_filter" \
  2> "$dir/tcpdump.err" &
tcpdump_pid=$!
stop_tcpdump() {
  kill -INT "$tcpdump_pid" 2>/dev/null || return 0
  local waited=0
  while kill -0 "$tcpdump_pid" 2>/dev/null && [ $waited -lt 100 ]; do sleep 0.1; waited=$((waited + 1)); done
  kill -KILL "$tcpdump_pid" 2>/dev/null || true
  wait "$tcpdump_pid" 2>/dev/null || true
}
trap stop_tcpdump EXIT

# tcpdump says "listening on" once its filter is set: from then on it sees all.
ready=0
for _ in $(seq 100); do
  if grep -q 'listening on' "$dir/tcpdump.err"; then ready=1; break; fi
  kill -0 "$tcpdump_pid" 2>/dev/null || break
  sleep 0.1
done
if [ $ready -ne 1 ]; then
  echo "capture: tcpdump did not start capturing on $iface:" >&2
  sed 's/^/  /' "$dir/tcpdump.err" >&2
  echo "capture: capturing needs root or CAP_NET_RAW" >&2
  exit 20
fi

key_args=()
[ $keys -eq 0 ] || key_args=(--keylog "$dir/tls-keys.log")
set +e
"$scan" "$@" --trace="$trace" "${key_args[@]}"
scan_rc=$?
set -e

case $iface in
  lo | any)
    printf '%s' "$marker" > /dev/udp/127.0.0.1/$marker_port 2>/dev/null || true
    for _ in $(seq 100); do
      grep -qa "$marker" "$raw" 2>/dev/null && break
      sleep 0.1
    done ;;
  *) sleep 2 ;;  # no marker can pass this interface: the kernel hands over a block within a second
esac
stop_tcpdump
trap - EXIT
# Without the marker; readable like the trace, as both hold image data.
tcpdump "${keep_user[@]}" -r "$raw" -w "$pcap" "$filter" 2>/dev/null || cp "$raw" "$pcap"
rm -f "$raw"
chmod 0640 "$pcap"

{
  echo "revoro-scan $* (exit $scan_rc)"
  echo "captured on $iface with filter: $filter"
  [ $keys -eq 0 ] || echo "TLS secrets in tls-keys.log: this archive lets its reader decrypt the scan"
  echo "started $started UTC by $(id -un) on $(uname -n)"
  grep -v 'listening on' "$dir/tcpdump.err" || true
} > "$note"
rm -f "$dir/tcpdump.err"

dropped=$(sed -n 's/^\([0-9]*\) packets\{0,1\} dropped by kernel$/\1/p' "$note")
if [ -n "$dropped" ] && [ "$dropped" -ne 0 ]; then
  echo "capture: WARNING: the kernel dropped $dropped packet(s); the capture is incomplete" >&2
fi

archive=$dir.tar.gz
tar -czf "$archive" -C "$(dirname "$dir")" "$(basename "$dir")"
echo "capture: $(tcpdump -r "$pcap" 2>/dev/null | wc -l) packet(s) in $pcap"
echo "capture: trace $trace"
echo "capture: send $archive"
exit "$scan_rc"
