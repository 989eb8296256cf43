#!/usr/bin/env bash
# Makes RevOro-<version>-win32.zip and RevOro-<version>-win64.zip from the
# cross builds of scripts/windows/test.sh, then checks what is in them.
# Each holds, in a folder of the same name: RevOro.dll (as it ships, win32
# thread model), its import library RevOro.lib, RevOro.h, the .reg files
# of config/ (tracing, the detailed trace, the TLS trust settings),
# revoro-scan.exe and revoro-trace.exe (the tools that
# build for Windows; the simulated device is a POSIX program),
# README.txt on how to install it and switch tracing on, and OpenSSL's
# licence (OpenSSL is linked into the DLL).
#
# Usage: scripts/windows/package.sh [BUILD_ROOT]   (default: the clone)
# Reads BUILD_ROOT/build-win32, build-win64 (the DLLs), build-win32-tests
# and build-win64-tools (the tools); writes the archives to BUILD_ROOT/out/.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build_root=${1:-$src}
# The version lives in the public header; CMakeLists.txt reads it from there.
version=$(sed -n 's/^#define REVORO_VERSION_TEXT "\([0-9.]*\)".*/\1/p' "$src/include/RevOro.h")
[ -n "$version" ] || { echo "package: no REVORO_VERSION_TEXT in include/RevOro.h" >&2; exit 1; }
out=$build_root/out
mkdir -p "$out"
# Every switch an administrator may import, as config/ has it.
reg_files=(trace-on.reg trace-off.reg trace-detail-on.reg trace-detail-off.reg tls-pin.reg tls-trust-off.reg)

# The README of the package, with Windows line ends.
readme() { # bits
  local bits=$1 view title
  if [ "$bits" = 32 ]; then
    view="On 64-bit Windows this 32-bit DLL reads the 32-bit registry view
(WOW6432Node); the .reg files set both views."
  else
    view="This 64-bit DLL reads the 64-bit registry view; the .reg files set
both views."
  fi
  title="RevOro $version for $bits-bit Windows"
  sed 's/$/\r/' <<TXT
$title
$(printf '%*s' ${#title} '' | tr ' ' '=')

RevOro.dll is the library a scanner driver loads to talk to a networked
scanning device. It needs Windows Vista or later and no other DLL: the C++
run-time and OpenSSL are linked in.

Install
-------
Put RevOro.dll beside the driver that loads it (or in a folder on its DLL
search path). To build a driver against it: include RevOro.h (include
<winsock2.h> before <windows.h> if the driver uses both) and link
RevOro.lib.

Tracing
-------
Tracing is off unless the registry switches it on. As an administrator,
import trace-on.reg (double-click it, or run "regedit /S trace-on.reg" in an
elevated prompt; the 64-bit regedit is the one Windows starts by default);
trace-off.reg switches it off again. The switch is read at every ND_Init.
$view

Each traced call appends lines to TwainDriverLibrary.log in the current
directory of the program that loaded the driver. To check that tracing is
on, look at the value with
  reg query "HKLM\\SOFTWARE\\Varnholt\\Brevanta_SDK" /v RevOro /reg:$bits
(it should be 0x1), then scan once and look for TwainDriverLibrary.log.

trace-detail-on.reg adds milliseconds, the process, thread and handle to
every line and a result line to every call, so that concurrent scans and
short stalls can be told apart; trace-detail-off.reg takes it away again.

TLS trust
---------
With TLS the connection is encrypted, but by default any device key is
accepted. To trust one device only: scan it once with tracing on, copy the
key-sha256= value from the last SSL_connect() line of the log (or from
"revoro-scan.exe --show-cert HOST:PORT") into tls-pin.reg in place of
PASTE-THE-KEY-SHA256-HERE, and import that file. tls-trust-off.reg removes
the TLS settings again.

Tools
-----
revoro-scan.exe scans one image from a device from the command line, and
revoro-trace.exe decodes a trace log connection by connection; --help
explains each. revoro-scan.exe carries the library of this version linked
in, so that its --trace and --pin hold for its own run alone.
TXT
}

package() { # bits dll-build tools-build openssl-licence
  local bits=$1 dlls=$2 tools=$3 name=RevOro-$version-win$1
  local stage=$out/$name
  rm -rf "$stage" "$out/$name.zip"
  mkdir -p "$stage"
  cp "$dlls/RevOro.dll" "$dlls/RevOro.lib" "$src/include/RevOro.h" "${reg_files[@]/#/$src/config/}" \
    "$tools/revoro-scan.exe" "$tools/revoro-trace.exe" "$stage/"
  readme "$bits" > "$stage/README.txt"
  local licence
  licence=$(sed -n 's/^OPENSSL_ROOT_DIR:[A-Z]*=//p' "$dlls/CMakeCache.txt")/LICENSE.txt
  [ -f "$licence" ] || { echo "package: no OpenSSL licence at $licence" >&2; return 1; }
  cp "$licence" "$stage/LICENSE-OpenSSL.txt"
  (cd "$out" && rm -f "$name.zip" && zip -qrX "$name.zip" "$name")
  rm -rf "$stage"
  echo "package: $out/$name.zip"
}

# What each archive must hold, no more and no less: the files of the build
# and of the clone, and a DLL and tool for the right machine.
check() { # bits dll-build objdump-format
  local bits=$1 dlls=$2 format=$3 name=RevOro-$version-win$1
  local want got unpacked f
  want=$(printf "$name/%s\n" LICENSE-OpenSSL.txt README.txt RevOro.dll RevOro.h RevOro.lib \
    revoro-scan.exe revoro-trace.exe "${reg_files[@]}" | sort)
  got=$(unzip -Z1 "$out/$name.zip" | grep -v '/$' | sort)
  if [ "$got" != "$want" ]; then
    echo "package: $name.zip holds" >&2
    echo "$got" >&2
    echo "package: expected" >&2
    echo "$want" >&2
    return 1
  fi
  unpacked=$(mktemp -d)
  unzip -q "$out/$name.zip" -d "$unpacked"
  for f in "$dlls/RevOro.dll" "$dlls/RevOro.lib" "$src/include/RevOro.h" "${reg_files[@]/#/$src/config/}"; do
    cmp -s "$f" "$unpacked/$name/${f##*/}" || { echo "package: $name/${f##*/} differs from $f" >&2; return 1; }
  done
  for f in RevOro.dll revoro-scan.exe revoro-trace.exe; do
    objdump -f "$unpacked/$name/$f" | grep -q "file format $format" ||
      { echo "package: $name/$f is not $format" >&2; return 1; }
  done
  grep -q $'\r$' "$unpacked/$name/README.txt" || { echo "package: README.txt lacks CRLF" >&2; return 1; }
  # Notepad does not wrap by default: every line fits a plain 80-column window.
  if tr -d '\r' <"$unpacked/$name/README.txt" | awk 'length > 76 {bad = 1} END {exit !bad}'; then
    echo "package: README.txt has lines over 76 characters" >&2
    return 1
  fi
  rm -rf "$unpacked"
  echo "package: $name.zip: $(echo "$got" | wc -l) files as built, $format"
}

package 32 "$build_root/build-win32" "$build_root/build-win32-tests"
package 64 "$build_root/build-win64" "$build_root/build-win64-tools"
check 32 "$build_root/build-win32" pei-i386
check 64 "$build_root/build-win64" pei-x86-64
