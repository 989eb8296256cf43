#!/usr/bin/env bash
# The zips' example host, built from the unpacked zips as a Windows
# developer would build it, and run under Wine against the device simulator
# through a table of device behaviours, on the zips' own RevOro.dll.
#
# Four builds of example/host.c: MinGW-w64 (loading RevOro.dll by full
# path) and clang-cl + lld-link (MSVC-style, linking the zip's RevOro.lib,
# with /SAFESEH for the 32-bit one), each for i686 (under WoW64) and x86_64,
# all in the 64-bit Wine prefix; the zip's own host.exe joins the TLS rows. The device is the Linux revoro-devsim on
# 127.0.0.1, and in one row per architecture the zip's revoro-devsim.exe
# under Wine. Tracing is on for the table (the zip's trace-on.reg, imported
# with regedit), and each failing row checks the cause line in the log of
# its own run.
#
# Usage: scripts/windows/host-test.sh BUILD_ROOT WINEPREFIX64
# Reads BUILD_ROOT/out/RevOro-<version>-win32.zip and -win64.zip; works in
# BUILD_ROOT/build-host-test/. Every wait is bounded.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build_root=${1:?usage: host-test.sh BUILD_ROOT WINEPREFIX64}
export WINEPREFIX=${2:?usage: host-test.sh BUILD_ROOT WINEPREFIX64}
export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}
version=$(sed -n 's/^#define REVORO_VERSION_TEXT "\([0-9.]*\)".*/\1/p' "$src/include/RevOro.h")
work=$build_root/build-host-test
wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
clang_cl=$(command -v clang-cl || command -v clang-cl-14 || true)
[ -n "$clang_cl" ] || { echo "host-test: clang-cl is missing (install.sh installs clang)" >&2; exit 1; }

linux_devsim=
for f in "$src/build/revoro-devsim" "$build_root/build-devsim/revoro-devsim"; do
  [ -x "$f" ] && { linux_devsim=$f; break; }
done
[ -n "$linux_devsim" ] || { echo "host-test: no Linux revoro-devsim (build/ or build-devsim/)" >&2; exit 1; }

devsim_pids=()
on_exit() {
  local p
  for p in "${devsim_pids[@]}"; do kill "$p" 2> /dev/null || true; done
}
trap on_exit EXIT

rm -rf "$work"
mkdir -p "$work"
declare -A kit=()
for bits in 32 64; do
  unzip -q "$build_root/out/RevOro-$version-win$bits.zip" -d "$work"
  kit[$bits]=$work/RevOro-$version-win$bits
done

# MinGW-w64, as the example's build line says.
build_mingw() { # bits arch
  local dir=${kit[$1]}
  (cd "$dir" && "$2-w64-mingw32-gcc" -O2 -Wall -Wextra -Werror -I. example/host.c -o host-mingw.exe)
}

# clang-cl and lld-link with RevOro.lib as an MSVC project links it. This
# machine has no MSVC run-time, so the host is compiled against the MinGW
# headers and linked to msvcrt.dll through import libraries made here for
# just the functions it calls, with tests/windows/msvc_start.c for the
# run-time's start-up; both import libraries are in the short format, as
# /SAFESEH wants.
build_msvc() { # bits arch
  local bits=$1 arch=$2 dir=${kit[$1]} target machine arch_define safeseh=() obj=$work/msvc-$1
  if [ "$arch" = i686 ]; then
    target=i686-pc-windows-msvc machine=i386 safeseh=(/safeseh) arch_define=-D_X86_=1
  else
    target=x86_64-pc-windows-msvc machine=i386:x86-64 arch_define=-D_AMD64_=1
  fi
  mkdir -p "$obj"
  local cl=("$clang_cl" --target="$target" /nologo /c /W4 /WX /O2 /GS- /clang:-fgnuc-version=4.2.1 "$arch_define"
    -D__USE_MINGW_ANSI_STDIO=0 -D__MSVCRT_VERSION__=0x700 -imsvc "/usr/$arch-w64-mingw32/include" -I"$dir")
  "${cl[@]}" -DHOST_LINK_IMPORT_LIB "/Fo$obj/host.obj" -- "$dir/example/host.c"
  "${cl[@]}" "/Fo$obj/start.obj" -- "$src/tests/windows/msvc_start.c"
  # Win32 calls (kernel32, stdcall on i686) are imported through __imp_
  # symbols; the run-time's are plain; the ND_ ones come from RevOro.lib.
  local undefined defined prefix=_
  [ "$arch" = i686 ] || prefix=
  undefined=$(llvm-nm -u "$obj/host.obj" "$obj/start.obj" | awk 'NF {print $NF}' | grep -v ':$' | sort -u)
  defined=$(llvm-nm -g --defined-only "$obj/start.obj" | awk 'NF {print $NF}' | grep -v ':$')
  { echo "LIBRARY kernel32.dll"; echo EXPORTS; echo "$undefined" | sed -n "s/^__imp_$prefix//p"; } > "$obj/kernel32.def"
  { echo "LIBRARY msvcrt.dll"; echo EXPORTS
    echo "$undefined" | grep -v -e '^__imp_' -e "^${prefix}ND_" -e "^${prefix}main\$" | grep -vxF "$defined" |
      sed "s/^$prefix//"; } > "$obj/msvcrt.def"
  llvm-dlltool -m "$machine" -k -d "$obj/kernel32.def" -l "$obj/kernel32.lib"
  llvm-dlltool -m "$machine" -d "$obj/msvcrt.def" -l "$obj/msvcrt.lib"
  lld-link /nologo "${safeseh[@]}" /nodefaultlib /subsystem:console /entry:mainCRTStartup "/out:$dir/host-msvc.exe" \
    "$obj/host.obj" "$obj/start.obj" "$obj/kernel32.lib" "$obj/msvcrt.lib" "$dir/RevOro.lib"
}

builds() {
  build_mingw 32 i686
  build_mingw 64 x86_64
  build_msvc 32 i686
  build_msvc 64 x86_64
  local b
  for b in 32/host-mingw 64/host-mingw 32/host-msvc 64/host-msvc; do
    echo "host-test: built ${kit[${b%%/*}]##*/}/${b#*/}.exe"
  done
}
builds

import_reg() { # file
  (cd "$work" && timeout 120 "$wine64" regedit /S "$1")
}

# A device for one run: the Linux simulator, or the zip's revoro-devsim.exe
# with "win32"/"win64" first; --once ends it with the connection. Sets
# $device to its endpoint.
device=
start_device() { # [win32|win64] options...
  local out=$work/device.out cmd=("$linux_devsim")
  case "${1:-}" in
    win32) cmd=(timeout 120 wine "${kit[32]}/revoro-devsim.exe"); shift ;;
    win64) cmd=(timeout 120 wine "${kit[64]}/revoro-devsim.exe"); shift ;;
  esac
  : > "$out"
  "${cmd[@]}" --once "$@" < /dev/null > "$out" 2> "$work/device.log" &
  devsim_pids+=($!)
  local waited=0
  while ! grep -q '^listening on' "$out" && [ "$waited" -lt 300 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  device=$(awk '/^listening on/ {print $3; exit}' "$out" | tr -d '\r')
  [ -n "$device" ] || { echo "host-test: the device did not start: ${cmd[*]} $*" >&2; cat "$work/device.log" >&2; return 1; }
}
# A device that still plays its fault (a stall of seconds) when the host has
# given up is stopped.
stop_device() {
  local pid=${devsim_pids[-1]} waited=0
  while kill -0 "$pid" 2> /dev/null && [ "$waited" -lt 30 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  kill "$pid" 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
}

failures=0
# One run of a host against a device: the host's exit code, a line of its
# output and a line of the trace log its run wrote (extended regular
# expressions; an empty log pattern wants no log at all).
run() { # build name exit output-pattern log-pattern device-spec host-options...
  local build=$1 name=$2 want_exit=$3 want_output=$4 want_log=$5 device_options=$6
  shift 6
  local bits=${build%%/*} exe=${build#*/} dir rc=0 start=$SECONDS problem=
  dir=$work/run/${exe}-$bits-$name
  mkdir -p "$dir"
  if [ "$device_options" = refused ]; then
    device=$refused
  else
    # shellcheck disable=SC2086 # the device options are split into words on purpose
    start_device $device_options
  fi
  (cd "$dir" && timeout 120 wine "${kit[$bits]}/$exe.exe" "$@" "$device" > host.out 2>&1) || rc=$?
  [ "$device_options" = refused ] || stop_device
  tr -d '\r' < "$dir/host.out" > "$dir/host.txt"
  [ -f "$dir/TwainDriverLibrary.log" ] && tr -d '\r' < "$dir/TwainDriverLibrary.log" > "$dir/trace.txt"
  if [ "$rc" -ne "$want_exit" ]; then
    problem="exit $rc, want $want_exit"
  elif ! grep -qE -- "$want_output" "$dir/host.txt"; then
    problem="no output line like: $want_output"
  elif [ -z "$want_log" ] && [ -f "$dir/TwainDriverLibrary.log" ]; then
    problem="a trace log was written with tracing off"
  elif [ -n "$want_log" ] && ! grep -qE -- "$want_log" "$dir/trace.txt" 2> /dev/null; then
    problem="no trace line like: $want_log"
  fi
  if [ -z "$problem" ]; then
    printf 'ok    %-18s %-24s exit %d  %3d s\n' "$exe-$bits" "$name" "$rc" $((SECONDS - start))
  else
    printf 'FAIL  %-18s %-24s %s\n' "$exe-$bits" "$name" "$problem"
    sed 's/^/  host: /' "$dir/host.txt"
    [ ! -f "$dir/trace.txt" ] || tail -n 5 "$dir/trace.txt" | sed 's/^/  log: /'
    sed 's/^/  device: /' "$work/device.log" | tail -n 5
    failures=$((failures + 1))
  fi
}

# A port nothing listens on: a simulator's, once it has stopped.
start_device
refused=$device
kill "${devsim_pids[-1]}"
wait "${devsim_pids[-1]}" 2> /dev/null || true

# The key a TLS device presents, made now, and its pin as the trace shows it.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/device-key.pem" 2> /dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/other-key.pem" 2> /dev/null
pin_of() { openssl pkey -in "$1" -pubout -outform DER | openssl dgst -sha256 -r | cut -c1-64; }
pin=$(pin_of "$work/device-key.pem")
other_pin=$(pin_of "$work/other-key.pem")
sed "s/PASTE-THE-KEY-SHA256-HERE/$pin/" "${kit[64]}/tls-pin.reg" > "$work/pin-device.reg"
sed "s/PASTE-THE-KEY-SHA256-HERE/$other_pin/" "${kit[64]}/tls-pin.reg" > "$work/pin-other.reg"

image='both images arrived whole'
table() { # build
  local b=$1
  run "$b" good 0 "$image" 'ND_Write\(\) send\(\) SCANPACKETHEADER SEND SIZE=0xc' "" --quiet
  run "$b" notyet 0 'ND_Read image: .* [1-9][0-9]* NOTYET' 'SCANPACKETHEADER RECEIVE MESSAGE: 020000000c00000002000080' \
    "--notyet 2" --quiet
  # The first block comes in two pieces, 8 s apart: the wait between them
  # outlasts dwTimeout, in ND_Read and in a data call of the split pair.
  run "$b" stall-mid-body 1 '^ND_Read +E_FAIL' 'ERROR TIMEOUT SCANPACKETBODY RECEIVE after [0-9]+ ms, 19988 of 32768 byte' \
    "--piece 20000 --piece-delay 8000" --quiet --timeout 2000
  run "$b" stall-mid-body-split 1 'stalled mid-block after 0 block\(s\), 19988 byte' \
    'ND_Read_ReceiveDataBlock\(\) recv\(\) STALL SCANPACKETBODY RECEIVE after [0-9]+ ms, 19988 of 32768 byte' \
    "--piece 20000 --piece-delay 8000" --quiet --timeout 2000 --split
  run "$b" close-mid-body 1 '^ND_Read +E_FAIL' 'ND_Read\(\) recv\(\) SCANPACKETBODY RECEIVE ERROR return code=0' \
    "--close-mid-body 1" --quiet
  run "$b" close-mid-body-split 1 '^ND_Read_ReceiveDataBlock +E_FAIL' \
    'ND_Read_ReceiveDataBlock\(\) recv\(\) SCANPACKETBODY RECEIVE ERROR return code=0' "--close-mid-body 1" --quiet --split
  run "$b" refused 1 '^ND_Open +E_FAIL +dwError=0' 'ND_Open\(\) connect\(\) error code=10061' refused --quiet
  run "$b" wrong-version 1 '^ND_Read +E_FAIL' 'ERROR VERSION MISMATCH header version=3 expected=2' "--wrong-version 1" --quiet
}

echo "host-test: tracing on (trace-on.reg)"
import_reg "${kit[64]}/trace-on.reg"
for b in 32/host-mingw 64/host-mingw 32/host-msvc 64/host-msvc; do
  table "$b"
done

echo "host-test: TLS, TlsPins set to the device's key (tls-pin.reg)"
import_reg "$work/pin-device.reg"
tls_ok="ND_Open\\(\\) SSL_connect\\(\\) protocol=TLSv1\\.[23] cipher=[^ ]+ key-sha256=$pin"
for b in 32/host-mingw 64/host-mingw 32/host-msvc 64/host-msvc 32/host 64/host; do
  run "$b" tls-pinned 0 "$image" "$tls_ok" "--tls --key $work/device-key.pem" --quiet --tls
done
# The zip's own simulator, under Wine, with the same key.
run 32/host-mingw tls-pinned-devsim.exe 0 "$image" "$tls_ok" "win32 --tls --key $work/device-key.pem" --quiet --tls
run 64/host-msvc tls-pinned-devsim.exe 0 "$image" "$tls_ok" "win64 --tls --key $work/device-key.pem" --quiet --tls
echo "host-test: TLS, TlsPins set to another key"
import_reg "$work/pin-other.reg"
for b in 32/host-msvc 64/host-mingw; do
  run "$b" tls-other-pin 1 '^ND_Open +E_FAIL +dwError=0' "the device key is not in TlsPins, key-sha256=$pin" \
    "--tls --key $work/device-key.pem" --quiet --tls
done
import_reg "${kit[64]}/tls-trust-off.reg"

echo "host-test: tracing off (trace-off.reg)"
import_reg "${kit[64]}/trace-off.reg"
for b in 32/host-msvc 64/host-mingw; do
  run "$b" trace-off 0 "$image" "" "" --quiet
done

if [ "$failures" -ne 0 ]; then
  echo "host-test: $failures run(s) FAILED"
  exit 1
fi
echo "host-test: every run passed, on the RevOro.dll of both zips"
