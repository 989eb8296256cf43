#!/usr/bin/env bash
# The dissector on packets no well-behaved device sends: each case is a TCP
# conversation written as hex (I: driver to device, O: device to driver, one
# segment a line), made into a capture with text2pcap, and what tshark shows
# of it: the Info column of each RevOro frame and the expert messages.
#
# Usage: tests/wireshark/dissector.sh
# Needs tshark (and its text2pcap); skips (exit 77) without, except under
# CI=true.
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
lua=$src/tools/wireshark/revoro.lua

if ! command -v tshark >/dev/null || ! command -v text2pcap >/dev/null; then
  [ "${CI:-}" != true ] || { echo "FAIL: tshark and text2pcap are needed under CI=true"; exit 1; }
  echo "skipped: tshark is not installed"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# NAME, then the segments, then "info ..." (frames joined by " | ") and
# "expert ..." (messages joined by " | "), then a blank line. "prefs" before
# the segments gives tshark options.
cases() {
  cat <<'CASES'
name  request, then NOTYET of any version (the reader checks none)
I 02 00 00 00 10 00 00 00 02 00 00 00 00 80 00 00
O 07 00 00 00 0c 00 00 00 02 00 00 80
info  READREQUEST 32768 | NOTYET
expert

name  command, empty block and end of image, two in one segment
I 02 00 00 00 11 00 00 00 01 00 00 00 53 43 41 4e 21
O 02 00 00 00 0c 00 00 00 05 00 00 00 02 00 00 00 14 00 00 00 04 00 00 80 b0 b1 b2 b3 ff ff ff ff
info  WRITEPACKET 5 bytes | data block type 5, 0 bytes, ENDOFIMAGEDATA end word 0xb3b2b1b0
expert

name  headers split across segments
I 02 00 00 00 10 00 00 00 02 00 00 00 00 04 00 00
O 02 00 00 00 0c 00
O 00 00 02 00 00 80
I 02 00 00 00 10
I 00 00 00 02 00 00 00 00 08 00 00
O 02 00 00 00 0e 00
O 00 00 04 00 00 80 01 02
info  READREQUEST 1024 | NOTYET | READREQUEST 2048 | ENDOFIMAGEDATA end word 0x00000201
expert End of image with a body of 2 byte(s): the end word has only those

name  wrong version on a data block
I 02 00 00 00 10 00 00 00 02 00 00 00 00 04 00 00
O 03 00 00 00 14 00 00 00 05 00 00 00 01 02 03 04 05 06 07 08
info  READREQUEST 1024 | data block type 5, 8 bytes [version 3]
expert Version 3, not the expected 2: ND_Read refuses the packet

name  length below 12: nothing after it is framed
I 02 00 00 00 10 00 00 00 02 00 00 00 00 04 00 00
O 02 00 00 00 0b 00 00 00 05 00 00 00 aa bb
O 02 00 00 00 0c 00 00 00 05 00 00 00
info  READREQUEST 1024 | data block type 5, length 11 | unframed 12 bytes
expert Length 11 is below the 12-byte header: the body length wraps, ND_Read refuses it | The header's length cannot frame a body: ND_Read stops here, the rest is not decoded | After the header in frame 2 that could not be framed: not decoded

name  body over 1 MiB, shown without waiting for it
I 02 00 00 00 10 00 00 00 02 00 00 00 00 00 10 00
O 02 00 00 00 0d 00 10 00 05 00 00 00 00 00 00 00
info  READREQUEST 1048576 | data block type 5, length 1048589
expert Body of 1048577 bytes is over the 1 MiB (1048576 bytes) a reader accepts: ND_Read refuses it | The header's length cannot frame a body: ND_Read stops here, the rest is not decoded

name  NOTYET announcing a body: the reader leaves it unread
I 02 00 00 00 10 00 00 00 02 00 00 00 00 04 00 00
O 02 00 00 00 10 00 00 00 02 00 00 80 02 00 00 00 0c 00 00 00 02 00 00 80
info  READREQUEST 1024 | NOTYET, NOTYET
expert NOTYET of length 16: a reader reads no body after it, so 4 bytes stay unread

name  another protocol on the port is left alone
I 47 45 54 20 2f 20 48 54 54 50 2f 31 2e 31 0d 0a 0d 0a
O 02 00 00 00 0c 00 00 00 02 00 00 80
info
expert

name  a version set in the preference
prefs -o revoro.version:3
I 03 00 00 00 10 00 00 00 02 00 00 00 00 04 00 00
O 02 00 00 00 14 00 00 00 05 00 00 00 01 02 03 04 05 06 07 08
info  READREQUEST 1024 | data block type 5, 8 bytes [version 2]
expert Version 2, not the expected 3: ND_Read refuses the packet

CASES
}

run_case() { # name prefs segments info expert
  local name=$1 prefs=$2 segments=$3 info=$4 expert=$5
  printf '%s\n' "$segments" | awk '{ d = $1; $1 = ""; printf "%s 000000%s\n", d, $0 }' > "$work/case.txt"
  text2pcap -q -D -4 127.0.0.1,127.0.0.2 -T 50000,9100 "$work/case.txt" "$work/case.pcap" \
    > "$work/text2pcap.log" 2>&1 || { cat "$work/text2pcap.log"; exit 1; }
  # shellcheck disable=SC2086 # prefs are words
  local got_info got_expert
  got_info=$(tshark -r "$work/case.pcap" -X lua_script:"$lua" $prefs -Y revoro -T fields -e _ws.col.Info 2>/dev/null |
             paste -sd'|' | sed 's/|/ | /g')
  got_expert=$(tshark -r "$work/case.pcap" -X lua_script:"$lua" $prefs -Y revoro -T fields -E occurrence=a \
               -E aggregator='|' -e _ws.expert.message 2>/dev/null | sed '/^$/d' | paste -sd'|' | sed 's/|/ | /g')
  if [ "$got_info" = "$info" ] && [ "$got_expert" = "$expert" ]; then
    echo "ok   $name"
  else
    echo "FAIL $name"
    echo "     info expected: $info"
    echo "     info actual:   $got_info"
    echo "     expert expected: $expert"
    echo "     expert actual:   $got_expert"
    failures=$((failures + 1))
  fi
}

name="" prefs="" segments="" info="" expert=""
while IFS= read -r line; do
  case $line in
    'name  '*) name=${line#name  } ;;
    'prefs '*) prefs=${line#prefs } ;;
    'I '* | 'O '*) segments+=${segments:+$'\n'}$line ;;
    info*) info=${line#info}; info=${info#  } ;;
    expert*) expert=${line#expert}; expert=${expert# } ;;
    '')
      [ -z "$name" ] || run_case "$name" "$prefs" "$segments" "$info" "$expert"
      name="" prefs="" segments="" info="" expert="" ;;
  esac
done < <(cases)

if [ "$failures" -ne 0 ]; then
  echo "dissector: $failures case(s) FAILED"
  exit 1
fi
echo "dissector: every case passed"
