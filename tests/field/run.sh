#!/usr/bin/env bash
# The field network: revoro-scan in one network namespace, revoro-devsim in
# another, joined by a veth pair, with nftables in the device's namespace
# doing to the path what a field network does: drop SYNs, go dead mid-header
# or mid-body (plain and TLS), lose 3% of the packets both ways, reset the
# connection. Each case checks the exit code, the time to failure against
# the deadline, the bytes kept in the part file against the trace's count,
# and that revoro-scan's first line agrees with revoro-trace's reading of the
# same run's trace.
#
# Usage: tests/field/run.sh SCAN DEVSIM TRACE
# FIELD_KEEP=1 keeps every run's files (traces, logs, part files).
# Needs root (network namespaces), ip (iproute2) and nft (nftables). Where
# they are missing it says so and exits 77 (skipped), except under CI=true,
# where a missing capability fails.
#
# A path that goes dead is made without timing: the device plays a fault of
# its own that ends in a reset (after half a header, or half a body), and
# the rules swallow that reset and everything after it, both ways, so the
# driver sees bytes stop and nothing else. The injected reset answers the
# driver's first read request once the device has sent more than a block
# and a half (conntrack's byte count), which is the request for block 3.
set -uo pipefail

scan=${1:?usage: run.sh SCAN DEVSIM TRACE}
devsim=${2:?}
trace=${3:?}
timeout_ms=${FIELD_TIMEOUT_MS:-1500}
margin_ms=${FIELD_MARGIN_MS:-6000}  # generous: CI may be two busy cores
port=5000                           # each case listens on the next
block=16384
page=200x300                        # 60015 bytes: three whole blocks and a short one

skip() {
  if [ "${CI:-}" = true ]; then
    echo "field: FAILED: $1 (CI must run this suite)" >&2
    exit 1
  fi
  echo "field: skipped: $1"
  exit 77
}

[ "$(id -u)" -eq 0 ] || skip "needs root to make network namespaces"
command -v ip >/dev/null || skip "ip (Debian package iproute2) is missing"
command -v nft >/dev/null || skip "nft (Debian package nftables) is missing"

# Unique names, so that two copies of the suite can run at once; interface
# names stay within the kernel's 15 characters.
id="$$$RANDOM"
id=${id:0:9}
cli_ns=rvf-c-$id
dev_ns=rvf-d-$id
work=$(mktemp -d "${TMPDIR:-/tmp}/revoro-field-XXXXXX")
pids=()

cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  ip netns del "$cli_ns" 2>/dev/null
  ip netns del "$dev_ns" 2>/dev/null
  [ -n "${FIELD_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if ! ip netns add "$cli_ns" 2>"$work/err" || ! ip netns add "$dev_ns" 2>>"$work/err"; then
  skip "cannot make a network namespace: $(head -1 "$work/err")"
fi
in_cli() { ip netns exec "$cli_ns" "$@"; }
in_dev() { ip netns exec "$dev_ns" "$@"; }
set -e
ip link add "rvfc$id" netns "$cli_ns" type veth peer name "rvfd$id" netns "$dev_ns"
in_cli ip addr add 10.77.0.1/24 dev "rvfc$id"
in_dev ip addr add 10.77.0.2/24 dev "rvfd$id"
# One packet per segment (no offload's large packets), so that a loss
# rule loses real segments.
for end in c d; do
  ns=$([ $end = c ] && echo "$cli_ns" || echo "$dev_ns")
  ip -n "$ns" link set lo up
  ip -n "$ns" link set "rvf$end$id" gso_max_segs 1 up
done
set +e
in_dev nft add table inet field 2>"$work/err" || skip "nftables does not work here: $(head -1 "$work/err")"

failures=0
agreement_mode=${FIELD_AGREEMENT:-strict}
fail() {
  echo "field: FAIL $case_name: $*"
  failures=$((failures + 1))
}

# rules: the nft body of the device's table (chains input and output).
set_rules() {
  in_dev nft flush ruleset
  in_dev nft -f - <<EOF
table inet field {
  set cut { type ipv4_addr . inet_service; flags dynamic; }
  counter lost_in {}
  counter lost_out {}
  chain input {
    type filter hook input priority 0; policy accept;
    ip saddr . tcp sport @cut drop
$1
  }
  chain output {
    type filter hook output priority 0; policy accept;
    ip daddr . tcp dport @cut drop
$2
  }
}
EOF
}

# The device's reset, and all after it, never reaches the driver.
swallow_reset="    tcp sport PORT tcp flags & (fin|rst) != 0 add @cut { ip daddr . tcp dport } drop"

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# case NAME "DEVSIM OPTIONS" "SCAN OPTIONS" "INPUT RULES" "OUTPUT RULES" EXIT KEPT
# KEPT: the bytes the part file must hold, "page" for the whole page in the
# output, or "trace" for as many as the trace says arrived.
run_case() {
  case_name=$1
  local dev_opts=$2 scan_opts=$3 in_rules=$4 out_rules=$5 want_code=$6 want_kept=$7
  local dir=$work/$case_name
  mkdir -p "$dir"
  # A case's rules touch its own port only: a device of an earlier case may
  # still be sending its last segments.
  port=$((port + 1))
  set_rules "${in_rules//PORT/$port}" "${out_rules//PORT/$port}" || { fail "nft refused the rules"; return; }
  # Rules that read conntrack's byte counts need its accounting, which
  # exists once the rules have loaded conntrack.
  if [[ $in_rules == *" ct "* ]] && ! in_dev sysctl -qw net.netfilter.nf_conntrack_acct=1; then
    fail "conntrack's byte accounting cannot be switched on"
    return
  fi
  # shellcheck disable=SC2086
  # Straight under ip, which becomes the device: $! is the device's own id.
  ip netns exec "$dev_ns" "$devsim" --bind 10.77.0.2 --port "$port" --test-page "$page" -t 20000 $dev_opts \
    >"$dir/device.out" 2>"$dir/device.log" &
  local dev_pid=$!
  pids+=("$dev_pid")
  local waited=0
  until grep -q "listening on" "$dir/device.out" 2>/dev/null; do
    sleep 0.05
    waited=$((waited + 1))
    if [ "$waited" -gt 200 ]; then
      fail "the device did not start: $(cat "$dir/device.log")"
      return
    fi
  done
  local start end code
  start=$(now_ms)
  # shellcheck disable=SC2086
  local t=$timeout_ms
  [[ " $scan_opts " == *" -t "* ]] && t=${scan_opts##*-t } && t=${t%% *}
  in_cli timeout 90 "$scan" -q --block "$block" $scan_opts -o "$dir/page.pgm" \
    --trace="$dir/trace.log" "10.77.0.2:$port" >"$dir/scan.out" 2>"$dir/scan.err"
  code=$?
  end=$(now_ms)
  kill "$dev_pid" 2>/dev/null
  wait "$dev_pid" 2>/dev/null
  local elapsed=$((end - start))

  [ "$code" -eq "$want_code" ] || fail "exit $code, expected $want_code: $(head -3 "$dir/scan.err")"
  # Every wait is bounded by the handle's timeout: a failure comes within
  # the timeout of the last step plus the blocks before it.
  if [ "$elapsed" -gt $((t + margin_ms)) ]; then
    fail "ended after $elapsed ms, beyond the timeout of $t ms and a margin of $margin_ms ms"
  fi
  if [ "$want_code" -eq 6 ] && [ "$elapsed" -lt "$t" ]; then
    fail "timed out after $elapsed ms, before the timeout of $t ms"
  fi

  local summary
  summary=$("$trace" --connection 1 "$dir/trace.log" 2>&1)
  local traced
  traced=$(sed -n 's/^  traffic .* block(s), \([0-9]*\) byte(s), .*/\1/p' <<<"$summary")
  local kept=0
  if [ -f "$dir/page.pgm" ]; then kept=$(stat -c %s "$dir/page.pgm"); fi
  if [ -f "$dir/page.pgm.part" ]; then kept=$(stat -c %s "$dir/page.pgm.part"); fi
  if [ "$want_kept" = page ]; then
    local w=${page%x*} h=${page#*x}
    [ -f "$dir/page.pgm" ] && [ ! -e "$dir/page.pgm.part" ] || fail "no complete page.pgm"
    [ "$kept" -eq $((${#w} + ${#h} + 9 + w * h)) ] || fail "page.pgm holds $kept bytes"
  elif [ "$kept" -lt "$want_kept" ]; then
    fail "kept $kept bytes, fewer than the $want_kept of the blocks that arrived whole"
  fi
  # Nothing that arrived is lost: the part file holds what the trace says
  # the device delivered.
  if [ "$kept" != "${traced:-missing}" ]; then
    agreement "kept $kept bytes but the trace counts ${traced:-none}"
  fi
  # A loss case that lost nothing proves nothing.
  if [[ $in_rules == *lost_in* ]]; then
    local lost n total=0
    for lost in lost_in lost_out; do
      n=$(in_dev nft list counter inet field $lost | sed -n 's/.*packets \([0-9]*\).*/\1/p')
      total=$((total + ${n:-0}))
      echo "field: $case_name: ${n:-0} packet(s) lost ($lost)"
    done
    [ "$total" -gt 0 ] || fail "no packet was lost"
  fi
  check_agreement "$dir" "$summary"
  echo "field: $case_name: exit $code after $elapsed ms, $kept bytes kept; $(sed -n 's/^  ended    //p' <<<"$summary")"
}

# revoro-scan's first line names the trace's cause and its byte counts.
check_agreement() {
  local dir=$1 summary=$2
  local first ended
  first=$(head -1 "$dir/scan.err")
  ended=$(sed -n 's/^  ended    //p' <<<"$summary")
  [ -n "$ended" ] || { fail "the trace has no summary: $summary"; return; }
  if [ -z "$first" ]; then
    case $ended in end\ of\ image*) return ;; esac
    fail "revoro-scan printed nothing on standard error, the trace says \"$ended\""
    return
  fi
  # The cause with its phase, wait and byte counts, word for word, and the
  # bytes kept as the trace counts them.
  [[ $first == *"$ended"* ]] || agreement "first line \"$first\" does not name the trace's \"$ended\""
  local total
  total=$(sed -n 's/^           after [0-9]* block(s) and \([0-9]*\) byte(s)$/\1/p' <<<"$summary")
  if [ -n "$total" ] && [[ $first != *" $total bytes kept"* ]]; then
    agreement "first line \"$first\" does not say the $total bytes kept that the trace counts"
  fi
}

# FIELD_AGREEMENT=note only reports a disagreement between revoro-scan and the
# trace without failing.
agreement() {
  if [ "$agreement_mode" = strict ]; then
    fail "$1"
  else
    echo "field: note $case_name: $1"
  fi
}

blocks2=$((2 * block))
syn="    tcp dport PORT tcp flags & (syn|ack) == syn drop"
loss_in="    numgen random mod 100 < 3 counter name lost_in drop"
loss_out="    numgen random mod 100 < 3 counter name lost_out drop"
reset="    tcp dport PORT ip length >= 56 ct reply bytes > $((block * 3 / 2)) reject with tcp reset"

run_case SynDropped "" "-t $timeout_ms" "$syn" "" 6 0
run_case DeadMidHeader "--close-mid-header 2 --abrupt" "-t $timeout_ms" "" "$swallow_reset" 6 "$blocks2"
run_case DeadMidHeaderTls "--tls --close-mid-header 2 --abrupt" "--tls -t $timeout_ms" "" "$swallow_reset" 6 "$blocks2"
run_case DeadMidBody "--close-mid-body 2 --abrupt" "-t $timeout_ms" "" "$swallow_reset" 6 "$blocks2"
run_case DeadMidBodyTls "--tls --close-mid-body 2 --abrupt" "--tls -t $timeout_ms" "" "$swallow_reset" 6 "$blocks2"
run_case DeadMidBodySplit "--close-mid-body 2 --abrupt" "--split -t $timeout_ms" "" "$swallow_reset" 6 "$blocks2"
# Enough packets (about 700 each way) that 3% of them are lost.
page=850x1100 block=65536
run_case Loss3PercentBothWays "" "-t 20000" "$loss_in" "$loss_out" 0 page
run_case Loss3PercentTls "--tls" "--tls -t 20000" "$loss_in" "$loss_out" 0 page
page=200x300 block=16384
run_case ResetInjected "" "-t $timeout_ms" "$reset" "" 8 "$blocks2"
run_case ResetInjectedTls "--tls" "--tls -t $timeout_ms" "$reset" "" 8 "$blocks2"

if [ "$failures" -gt 0 ]; then
  echo "field: $failures failure(s); the runs are in $work (kept)"
  trap - EXIT
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  ip netns del "$cli_ns" 2>/dev/null
  ip netns del "$dev_ns" 2>/dev/null
  exit 1
fi
echo "field: all cases passed"
