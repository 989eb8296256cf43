#!/usr/bin/env bash
# Makes RevOro-<version>-win32.zip and RevOro-<version>-win64.zip from the
# cross builds of scripts/windows/test.sh, then checks what is in them.
# Each holds, in a folder of the same name, the kit a driver developer
# needs: RevOro.dll (as it ships, win32 thread model, stripped), its debug
# information RevOro.dll.debug, its import library RevOro.lib, RevOro.h,
# the .reg files of config/ (tracing, the detailed trace, the TLS trust
# settings), the tools revoro-scan.exe, revoro-trace.exe
# and revoro-devsim.exe (the simulated device), the example host
# (example/host.c, and host.exe built from it with MinGW-w64), README.txt,
# the licences (RevOro's, and those of OpenSSL, the MinGW-w64 run-time and
# GCC's run-time libraries, which are linked in) and SHA256SUMS.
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
  local bits=$1 other view sysdir record cc title
  if [ "$bits" = 32 ]; then
    other=64 record=456 cc=i686-w64-mingw32-gcc sysdir='C:\Windows\SysWOW64 on 64-bit Windows
(C:\Windows\System32 on 32-bit Windows)'
    view="This 32-bit DLL reads the 32-bit view: on 64-bit Windows that is
HKLM\\SOFTWARE\\WOW6432Node\\Varnholt\\Brevanta_SDK."
  else
    other=32 record=488 cc=x86_64-w64-mingw32-gcc sysdir='C:\Windows\System32'
    view="This 64-bit DLL reads the 64-bit view,
HKLM\\SOFTWARE\\Varnholt\\Brevanta_SDK."
  fi
  title="RevOro $version for $bits-bit Windows"
  sed 's/$/\r/' <<TXT
$title
$(printf '%*s' ${#title} '' | tr ' ' '=')

What it is
----------
RevOro.dll is the library a scanner (TWAIN) driver loads to talk to a
networked scanning device: it connects to HOST:PORT over TCP, optionally
inside TLS, frames the driver's commands into packets, asks the device for
image data block by block, hands the bytes back and closes again. It also
names device error codes, reverse-resolves addresses and, when the registry
switches it on, traces every step and packet to TwainDriverLibrary.log.
It is a $bits-bit DLL for $bits-bit drivers (the win$other zip has the other one).
It needs Windows Vista or later and no DLL beyond Windows' own: the C++
run-time and OpenSSL are linked in. Every call is synchronous; one handle is
used by one thread at a time.

Where to put it
---------------
Put RevOro.dll beside the driver that uses it, and load it by its full
path: the driver runs inside the scanning application's process, whose DLL
search starts in the application's folder and the current directory, not
in the driver's. So either
  - call LoadLibraryExW(L"C:\\...\\RevOro.dll", NULL,
    LOAD_WITH_ALTERED_SEARCH_PATH) with the driver's own folder (from
    GetModuleFileNameW of the driver's module) and take the exports with
    GetProcAddress (RevOro.h has the PFN_ND_ pointer types), as
    example\host.c does; or
  - link RevOro.lib with /DELAYLOAD:RevOro.dll (delayimp.lib) and load the
    DLL by full path as above before the first call, so that the delayed
    imports find it already loaded.
Installed system-wide instead, this DLL goes into
$sysdir.
Never put it into a folder on PATH: anyone who can write to a folder on
PATH, or put one before it, decides which RevOro.dll the driver gets.

Building against it
-------------------
Include RevOro.h (include <winsock2.h> before it, or before <windows.h>,
if the driver uses Winsock) and either load the DLL at run time as above or
link RevOro.lib, the import library. The driver shares the record
REVOROSTRUCT with the DLL: 456 bytes in 32-bit builds, 488 in 64-bit ones
(so $record bytes with this DLL). The driver writes nUseSSL, dwTimeout and
nVersion into it and reads bEndOfImage and dwEndInfo out of it. The
exports are __cdecl with plain names.

Visual Studio (a Developer Command Prompt for this architecture, in this
folder):
  cl /nologo /W4 /I. example\\host.c /Fe:host.exe
  cl /nologo /W4 /I. /DHOST_LINK_IMPORT_LIB example\\host.c RevOro.lib
     /link /SAFESEH     (32-bit only; RevOro.lib takes /SAFESEH)
MinGW-w64:
  $cc -O2 -Wall -I. example/host.c -o host.exe
  $cc -O2 -Wall -I. -DHOST_LINK_IMPORT_LIB example/host.c
     RevOro.lib -o host.exe

Trying it offline
-----------------
revoro-devsim.exe is a simulated device. In one prompt:
  revoro-devsim.exe
It prints "listening on 127.0.0.1:PORT (plain)" and logs every connection.
In another, in this folder:
  host.exe 127.0.0.1:PORT
host.exe (example\\host.c, built with MinGW-w64) loads the RevOro.dll
beside it, opens the device, writes a command, reads one image with
ND_Read and one with the split pair, and closes, printing each call's
result and time; exit code 0 when both images arrived whole. For TLS start
"revoro-devsim.exe --tls" and run "host.exe --tls 127.0.0.1:PORT". The
simulator can misbehave on purpose (--stall-after, --close-mid-body,
--wrong-version, --notyet, ...; --help lists them), to see how the driver
copes: "host.exe --timeout 2000 ..." makes a stall fail within 2 seconds.

Tracing on and off
------------------
Tracing is off unless the registry switches it on: key
HKLM\\SOFTWARE\\Varnholt\\Brevanta_SDK, DWORD value "RevOro" (or "All",
which decides for every module when present); not 0 means on. The switch
is read at every ND_Init.
$view
trace-on.reg sets both views, so one import serves either DLL; import it as
an administrator (double-click it, or "regedit /S trace-on.reg" in an
elevated prompt, with the 64-bit regedit that Windows starts by default).
trace-off.reg switches it off again. From a prompt, for this DLL:
  reg add "HKLM\\SOFTWARE\\Varnholt\\Brevanta_SDK" /v RevOro /t REG_DWORD
      /d 1 /f /reg:$bits
(/d 0 switches it off); check it with
  reg query "HKLM\\SOFTWARE\\Varnholt\\Brevanta_SDK" /v RevOro /reg:$bits
A value set with /reg:64 alone is never seen by a 32-bit DLL, and one set
with /reg:32 alone never by a 64-bit DLL.
trace-detail-on.reg adds milliseconds, the process, thread and handle to
every line and a result line to every call; trace-detail-off.reg takes it
away again.

Where the log goes
------------------
Each traced call appends lines to TwainDriverLibrary.log in the current
directory of the process that loaded the driver (the scanning
application), not in the driver's or the DLL's folder. When that directory
is not writable, the lines are lost and the calls go on as before; nothing
fails. Typical cases, without administrator rights: the application was
started with C:\\Windows\\System32 as its current directory (for a 32-bit
application on 64-bit Windows that is C:\\Windows\\SysWOW64), or in a folder
under Program Files. A 32-bit application without a manifest has its
writes there redirected instead: look under %LOCALAPPDATA%\\VirtualStore.
To get a log, start the application in a folder you can write to: from a
prompt opened there, or with that folder as "Start in" of its shortcut.
The current directory counts at every line, so a host that changes it
moves the log.

Results
-------
  S_OK    0           success
  S_FALSE 1           ND_Read, ND_Read_ReceiveHeader: the device answered
                      NOTYET (no data yet); ask again a little later
  E_FAIL  0x80004005  any failure; the trace log says why
ND_Open's status: 90001 when the device did not answer in time, else 0
(refused, unreachable, TLS failed or the device not trusted).
ND_ErrorString names a device error code (90001 and the device's codes),
or returns NULL for a code it does not know. dwTimeout is 15000 ms after
ND_Init; every wait for the device keeps to it (connect and handshake
together, each request and header, the body between two pieces, each data
call of the split pair). ND_GetHostName returns 1 or 0.

TLS trust
---------
With nUseSSL = 1 the connection is encrypted, but by default any device
key is accepted. Three string values beside the trace switch, read at every
ND_Init, make it stricter:
  TlsPins        key fingerprints (64 hex digits, commas or spaces between):
                 the device's key must be one of them
  TlsCAFile      a PEM file of CA certificates: the device's certificate
                 must chain to one, be within its dates and name the host
                 or address the driver connects to
  TlsMinVersion  1.2 or 1.3: the oldest protocol accepted
A refused device makes ND_Open return E_FAIL with status 0 and one trace
line with the reason and the key the device presented; a value that cannot
be used fails every TLS open, with a line naming it. To pin one device:
scan it once with tracing on, copy the key-sha256= value from the last
SSL_connect() line of the log (or from "revoro-scan.exe --show-cert
HOST:PORT") into tls-pin.reg in place of PASTE-THE-KEY-SHA256-HERE, and
import that file (it sets both registry views). tls-trust-off.reg removes
the three values again.

Tools
-----
revoro-scan.exe scans one image from a device from the command line;
revoro-trace.exe decodes a trace log connection by connection;
revoro-devsim.exe is the simulated device; --help explains each.
revoro-trace.exe needs RevOro.dll beside it (it names error codes through
the DLL): keep the two in one folder. revoro-scan.exe and revoro-devsim.exe
stand alone; revoro-scan.exe carries this version of the library linked in,
so that its --trace and --pin hold for its own run alone.

Wireshark
---------
revoro.lua lets Wireshark decode the scan packets: copy it into
%APPDATA%\\Wireshark\\plugins\\ (Help > About Wireshark > Folders names it)
and restart Wireshark. It finds them on any port; on one that another
protocol claims, tick Preferences > Protocols > TCP > Try heuristic
sub-dissectors first, or use Decode As... > RevOro. To capture a scan for
support: with Npcap, dumpcap -i Ethernet -f "tcp port 443" -w scan.pcapng
(dumpcap -D lists the adapters; Npcap Loopback Adapter for a device on this
machine), or where no capture driver may be installed, in an elevated
prompt: pktmon filter add RevOro -t TCP -p 443, pktmon start --capture
--pkt-size 0 --file-name scan.etl, scan, pktmon stop, then pktmon etl2pcap
scan.etl --out scan.pcapng. Send scan.pcapng with TwainDriverLibrary.log.
A TLS capture decrypts only with a key log: the string value TlsKeyLogFile
(an absolute file name, beside the trace switch) or revoro-scan.exe --keylog
FILE appends the session secrets to it. Whoever reads that file can
decrypt those sessions: delete it, and remove the value, once done.

Files
-----
SHA256SUMS has the SHA-256 of every other file here; check one with
  certutil -hashfile RevOro.dll SHA256
RevOro.dll is stripped; its debug information is in RevOro.dll.debug
(DWARF), which the MinGW-w64 gdb reads when it lies beside the DLL.
Visual Studio's debugger does not read it.
LICENSE.txt is RevOro's licence (Apache License 2.0). What is linked into
the DLL and the programs comes with its own: LICENSE-OpenSSL.txt (OpenSSL,
Apache License 2.0), LICENSE-MinGW-w64.txt (the MinGW-w64 run-time and
winpthreads) and LICENSE-GCC-runtime.txt (GCC's run-time libraries, under
the GCC Runtime Library Exception).
TXT
}

# The licences of what the compilers link in, as Debian ships them: the
# MinGW-w64 run-time (with winpthreads) and GCC's run-time libraries
# (libgcc, libstdc++) under the GCC Runtime Library Exception.
mingw_licence=/usr/share/doc/mingw-w64-common/copyright
gcc_licence=/usr/share/doc/gcc-mingw-w64-base/copyright
# Every file of a package, as it lies in the package's folder.
files=(RevOro.dll RevOro.dll.debug RevOro.lib RevOro.h "${reg_files[@]}" revoro-scan.exe revoro-trace.exe
  revoro-devsim.exe host.exe example/host.c revoro.lua README.txt LICENSE.txt LICENSE-OpenSSL.txt LICENSE-MinGW-w64.txt
  LICENSE-GCC-runtime.txt)

package() { # bits dll-build tools-build arch
  local bits=$1 dlls=$2 tools=$3 arch=$4 name=RevOro-$version-win$1
  local stage=$out/$name
  rm -rf "$stage" "$out/$name.zip"
  mkdir -p "$stage/example"
  cp "$dlls/RevOro.dll" "$dlls/RevOro.dll.debug" "$dlls/RevOro.lib" "$src/include/RevOro.h" "${reg_files[@]/#/$src/config/}" \
    "$tools/revoro-scan.exe" "$tools/revoro-trace.exe" "$tools/revoro-devsim.exe" "$stage/"
  cp "$src/example/host.c" "$stage/example/"
  cp "$src/tools/wireshark/revoro.lua" "$stage/"
  # The example as its build line makes it, against the header of the kit.
  "$arch-w64-mingw32-gcc-win32" -O2 -Wall -Wextra -Werror -I"$stage" "$stage/example/host.c" -o "$stage/host.exe"
  readme "$bits" > "$stage/README.txt"
  local licence
  licence=$(sed -n 's/^OPENSSL_ROOT_DIR:[A-Z]*=//p' "$dlls/CMakeCache.txt")/LICENSE.txt
  for f in "$licence" "$mingw_licence" "$gcc_licence"; do
    [ -f "$f" ] || { echo "package: no licence at $f" >&2; return 1; }
  done
  cp "$src/LICENSE" "$stage/LICENSE.txt"
  cp "$licence" "$stage/LICENSE-OpenSSL.txt"
  cp "$mingw_licence" "$stage/LICENSE-MinGW-w64.txt"
  cp "$gcc_licence" "$stage/LICENSE-GCC-runtime.txt"
  (cd "$stage" && sha256sum "${files[@]}" > SHA256SUMS)
  (cd "$out" && rm -f "$name.zip" && zip -qrX "$name.zip" "$name")
  rm -rf "$stage"
  echo "package: $out/$name.zip"
}

# What each archive must hold, no more and no less: the files of the build
# and of the clone, and a DLL and tool for the right machine.
check() { # bits dll-build objdump-format
  local bits=$1 dlls=$2 format=$3 name=RevOro-$version-win$1
  local want got unpacked f
  want=$(printf "$name/%s\n" "${files[@]}" SHA256SUMS | sort)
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
  for f in "$dlls/RevOro.dll" "$dlls/RevOro.dll.debug" "$dlls/RevOro.lib" "$src/include/RevOro.h" \
    "${reg_files[@]/#/$src/config/}" "$src/LICENSE" "$src/example/host.c" "$src/tools/wireshark/revoro.lua"; do
    local in=${f##*/}
    [ "$in" != LICENSE ] || in=LICENSE.txt
    [ "$in" != host.c ] || in=example/host.c
    cmp -s "$f" "$unpacked/$name/$in" || { echo "package: $name/$in differs from $f" >&2; return 1; }
  done
  (cd "$unpacked/$name" && sha256sum --quiet -c SHA256SUMS) || { echo "package: $name/SHA256SUMS does not hold" >&2; return 1; }
  for f in RevOro.dll revoro-scan.exe revoro-trace.exe revoro-devsim.exe host.exe; do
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

package 32 "$build_root/build-win32" "$build_root/build-win32-tests" i686
package 64 "$build_root/build-win64" "$build_root/build-win64-tools" x86_64
check 32 "$build_root/build-win32" pei-i386
check 64 "$build_root/build-win64" pei-x86-64
