#!/usr/bin/env bash
# The Windows build and its test run on a Debian machine: installs the
# cross compilers and Wine, builds static OpenSSL (cached outside the clone),
# cross-builds RevOro.dll as it ships for i686 and x86_64 (win32 thread
# model) and the test suites and tools (posix thread model), checks the
# DLLs (exports, imports, no build-machine path, no pthread emulation, PE
# subsystem version, version resource), runs the suites under 32-bit Wine
# with ctest, then in a 64-bit Wine prefix runs the i686 DLL under WoW64
# and the x86_64 DLL: the .reg files imported with regedit switch tracing
# on and off, and 100 load/unload cycles leave handles and memory flat.
# Finally makes the two zip packages and checks what is in them. Prints how
# long each step took. Idempotent; every step is bounded in time.
#
# Environment:
#   REVORO_CACHE         OpenSSL builds and default Wine prefixes (/var/cache/revoro)
#   REVORO_WINEPREFIX    32-bit Wine prefix for the suites ($REVORO_CACHE/wine32)
#   REVORO_WINEPREFIX64  64-bit Wine prefix for WoW64 and the x86_64 DLL
#                        ($REVORO_CACHE/wine64)
#   BUILD_ROOT           where build-win32/, build-win64/, build-win32-tests/
#                        and build-win64-tools/ go (default: the clone)
#   JOBS                 parallel compile jobs
# Two runs at once (another clone, another engineer) need their own
# prefixes: the suites switch tracing in the prefix's registry, and a run
# ends by stopping its prefixes' wineserver.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
cache=${REVORO_CACHE:-/var/cache/revoro}
prefix32=${REVORO_WINEPREFIX:-$cache/wine32}
prefix64=${REVORO_WINEPREFIX64:-$cache/wine64}
build_root=${BUILD_ROOT:-$src}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

declare -a timings=()
step() {
  local name=$1
  shift
  local start=$SECONDS
  echo "== $name"
  # Run plainly, never under `||`: that would switch off `set -e` inside
  # the step's functions and hide a failing command. A failure ends the
  # script, and the exit trap still reports the times.
  "$@"
  timings+=("$(printf '%-40s %4d s' "$name" $((SECONDS - start)))")
}
report_times() {
  echo "== time per step"
  [ ${#timings[@]} -eq 0 ] || printf '  %s\n' "${timings[@]}"
}
devsim_pid=
profiles_dir=
on_exit() {
  local rc=$?
  [ -z "$devsim_pid" ] || kill "$devsim_pid" 2> /dev/null || true
  [ -z "$profiles_dir" ] || { "$src/tests/tls_profiles.sh" stop "$profiles_dir"; rm -rf "$profiles_dir"; }
  for p in "$prefix32" "$prefix64"; do
    [ ! -d "$p" ] || WINEPREFIX=$p wineserver -k > /dev/null 2>&1 || true
  done
  report_times
  [ "$rc" -eq 0 ] || echo "== FAILED (exit $rc)"
}
trap on_exit EXIT

step "deb-src entries from apt sources" timeout 60 "$here/deb-src-test.sh"
step "install packages" timeout 1800 "$here/install.sh"

openssl_i686= openssl_x86_64=
build_openssl() {
  openssl_i686=$(timeout 1800 "$here/openssl.sh" i686 | tail -n1)
  openssl_x86_64=$(timeout 1800 "$here/openssl.sh" x86_64 | tail -n1)
}
step "openssl (cached by version, options)" build_openssl

configure_and_build() {
  local dir=$1 toolchain=$2 openssl=$3
  shift 3
  timeout 600 cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$src/cmake/$toolchain" \
    -DOPENSSL_ROOT_DIR="$openssl" -DOPENSSL_USE_STATIC_LIBS=ON -DREVORO_BUILD_BENCH=OFF -DREVORO_WERROR=ON "$@" > "$dir.configure.log" 2>&1 ||
    { tail -n 30 "$dir.configure.log"; return 1; }
  timeout 1200 cmake --build "$dir" -j"$jobs"
}
mkdir -p "$build_root"
win32=$build_root/build-win32
win64=$build_root/build-win64
tests32=$build_root/build-win32-tests
tools64=$build_root/build-win64-tools
step "cross build i686 DLL (win32 threads)" configure_and_build "$win32" toolchain-i686-mingw.cmake "$openssl_i686"
step "cross build x86_64 DLL (win32 threads)" configure_and_build "$win64" toolchain-x86_64-mingw.cmake "$openssl_x86_64"
step "cross build i686 tests, tools (posix)" configure_and_build "$tests32" toolchain-i686-mingw-posix.cmake \
  "$openssl_i686" -DREVORO_BUILD_TESTS=ON -DREVORO_BUILD_TOOLS=ON
step "cross build x86_64 tools (posix)" configure_and_build "$tools64" toolchain-x86_64-mingw-posix.cmake \
  "$openssl_x86_64" -DREVORO_BUILD_TESTS=OFF -DREVORO_BUILD_TOOLS=ON

# Exactly the ten exports under their plain names; no mingw run-time DLL
# that a driver's machine would lack, and no pthread emulation inside; no
# path of the build machine (on Windows it names a folder on the current
# drive, which any user may be able to create); a PE header that says
# Vista (SRW locks); a version resource with the project's version.
check_dll() {
  local dll=$1 objdump=$2
  local expected="ND_Close ND_ErrorString ND_GetHostName ND_Init ND_Open ND_Read ND_Read_ReceiveDataBlock ND_Read_ReceiveHeader ND_Uninit ND_Write"
  local dump names imports paths version
  dump=$("$objdump" -p "$dll")
  names=$(echo "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/\[ *[0-9]+\]/ {print $NF}' | sort | xargs)
  if [ "$names" != "$expected" ]; then
    echo "exports of $dll: $names" >&2
    echo "expected:         $expected" >&2
    return 1
  fi
  imports=$(echo "$dump" | awk '/DLL Name:/ {print $3}' | sort -u | xargs)
  if echo "$imports" | grep -qiE 'libstdc|libgcc|libwinpthread|libssl|libcrypto'; then
    echo "$dll needs run-time DLLs: $imports" >&2
    return 1
  fi
  if strings -a "$dll" | grep -qi winpthread; then
    echo "$dll holds the pthread emulation" >&2
    return 1
  fi
  paths=$(strings -a "$dll" | grep -E '/var/cache|engines-3|ossl-modules' | sort -u || true)
  if [ -n "$paths" ]; then
    echo "$dll holds build-machine paths:" >&2
    echo "$paths" >&2
    return 1
  fi
  local subsystem
  subsystem=$(echo "$dump" | awk '/^MajorSubsystemVersion/ {a=$2} /^MinorSubsystemVersion/ {b=$2} END {print a "." b}')
  if [ "$subsystem" != "6.0" ]; then
    echo "$dll: subsystem version $subsystem, want 6.0" >&2
    return 1
  fi
  version=$(strings -el "$dll" | awk 'prev == "FileVersion" {print; exit} {prev = $0}')
  if [ "$version" != "$project_version" ]; then
    echo "$dll: FileVersion '$version', want $project_version" >&2
    return 1
  fi
  echo "$dll: ten plain exports; imports $imports; subsystem $subsystem; version $version;" \
    "no pthread emulation, no build-machine path"
}
# The version lives in the public header; CMakeLists.txt reads it from there.
project_version=$(sed -n 's/^#define REVORO_VERSION_TEXT "\([0-9.]*\)".*/\1/p' "$src/include/RevOro.h")
check_dlls() {
  check_dll "$win32/RevOro.dll" i686-w64-mingw32-objdump
  check_dll "$win64/RevOro.dll" x86_64-w64-mingw32-objdump
  ls -l "$win32/RevOro.dll" "$win32/RevOro.lib" "$win64/RevOro.dll" "$win64/RevOro.lib"
}
step "DLL checks" check_dlls

# The check program that loads the DLL as a host does; plain C, so it
# brings no C++ run-time of its own.
build_checks() {
  local arch dir
  for arch in i686 x86_64; do
    dir=$win32
    [ "$arch" = i686 ] || dir=$win64
    "$arch-w64-mingw32-gcc-win32" -O2 -Wall -Wextra -Werror -I"$src/include" "$src/tests/windows/dll_check.c" \
      -o "$dir/dll_check.exe"
  done
}
step "check program (both architectures)" build_checks

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
make_prefix() {
  local prefix=$1 arch=$2
  if [ ! -f "$prefix/system.reg" ]; then
    mkdir -p "$prefix"
    WINEPREFIX=$prefix WINEARCH=$arch timeout 300 wineboot -i > "$prefix.wineboot.log" 2>&1
    WINEPREFIX=$prefix timeout 120 wineserver -w
  fi
  # One server for the whole run, so that each program starts at once.
  # Its descriptors go nowhere: it outlives the commands that started it.
  WINEPREFIX=$prefix timeout 60 wineserver -p < /dev/null > /dev/null 2>&1 || true # already up is fine
  # The first program of a fresh server brings the prefix up to date,
  # which takes a while; later steps have deadlines of their own.
  WINEPREFIX=$prefix timeout 300 wine cmd /c exit < /dev/null > /dev/null 2>&1 || true
  echo "prefix $prefix ($arch, $(wine --version))"
}
step "wine prefix (32-bit)" make_prefix "$prefix32" win32

# Checks that do not carry over to Windows, each with its reason:
#  - the process's Winsock start-up count: the in-process device holds a
#    share of its own, so "not started" cannot be observed;
#  - getnameinfo with a short buffer: Wine 8 returns the host's EAI_OVERFLOW
#    (-12), where Windows returns WSAEFAULT;
#  - a TLS test client on a blocking socket with SO_RCVTIMEO: Windows ends
#    the wait with WSAETIMEDOUT, which OpenSSL takes as fatal, not as
#    "want read".
not_on_windows=(
  'CloseShares\.StrayClosesKeepAnotherHandleWorking'
  'CloseState\.ReleasesWhatTheOpenLeftAndTracesNothing'
  'CloseCycles\.LeaveNoDescriptorBehind'
  'HostName\.LoopbackAddress/(BufferTooSmall|SocketLibraryNotStarted)'
  'DevsimTlsFaults\.StallNeverAnswersAndGarbageFailsTheHandshake'
)
exclude=$(IFS='|'; echo "${not_on_windows[*]}")

# The interop table's devices (openssl s_server and gnutls-serv) are
# Linux programs on the loopback the tests under Wine share; the tests find
# them in REVORO_TLS_PROFILES. They outlive the whole ctest run.
start_tls_profiles() {
  profiles_dir=$(mktemp -d)
  local list
  list=$(REVORO_TLS_PROFILE_LIFETIME=3600 timeout 120 "$src/tests/tls_profiles.sh" start "$profiles_dir")
  echo "$list"
  REVORO_TLS_PROFILES=$(echo "$list" | awk '{printf "%s=%s:%s:%s;", $1, $2, $3, $4}')
  export REVORO_TLS_PROFILES
}
step "TLS profile devices" start_tls_profiles

# One test at a time: the trace switch lives in the one registry that all
# test processes share.
run_tests() {
  echo "not run on Windows: ${not_on_windows[*]}"
  WINEPREFIX=$prefix32 timeout 3000 ctest --test-dir "$tests32" --output-on-failure -j1 --timeout 300 -E "$exclude"
}
step "ctest under wine (i686)" run_tests

step "wine prefix (64-bit, WoW64)" make_prefix "$prefix64" win64

# The .reg files imported as a user would on 64-bit Windows, with the
# 64-bit regedit (what a double-click or "regedit" in a prompt starts); the
# i686 DLL runs under WoW64 and reads the 32-bit view, the x86_64 DLL the
# 64-bit one. A file with only the 64-bit view's key (what the files held
# before) leaves the i686 DLL's tracing off: the fault the second key
# mends. And the 32-bit regedit (SysWOW64) sets the 32-bit view alone, as
# the README says.
trace_switch() {
  local work=$build_root/build-wow64-trace wine64
  wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
  rm -rf "$work"
  mkdir -p "$work"
  cp "$src/config/trace-on.reg" "$src/config/trace-off.reg" "$work/"
  awk '/^\[.*WOW6432Node/ {skip = 1} /^\r?$/ {skip = 0} !skip' "$src/config/trace-on.reg" > "$work/trace-on-64-only.reg"
  import_reg() { # file [32]
    if [ "${2:-}" = 32 ]; then
      echo "32-bit regedit /S $1"
      (cd "$work" && WINEPREFIX=$prefix64 timeout 120 wine regedit /S "$1")
    else
      echo "regedit /S $1"
      (cd "$work" && WINEPREFIX=$prefix64 timeout 120 "$wine64" regedit /S "$1")
    fi
    local bits
    for bits in 32 64; do
      echo "  reg query /reg:$bits: $(WINEPREFIX=$prefix64 timeout 60 "$wine64" reg query \
        'HKLM\SOFTWARE\Varnholt\Brevanta_SDK' /v RevOro /reg:$bits 2>&1 | tr -d '\r' | awk '/RevOro/ {print $3}')"
    done
  }
  # dll_check.exe loads RevOro.dll by name from its own folder, as a host
  # loads a driver's DLL; the log lands in the current directory.
  expect_trace() { # i686|x86_64 on|off
    local dir=$win32
    [ "$1" = i686 ] || dir=$win64
    (cd "$work" && WINEPREFIX=$prefix64 timeout 120 wine "$dir/dll_check.exe" trace "$2")
  }
  import_reg trace-off.reg
  expect_trace i686 off
  expect_trace x86_64 off
  import_reg trace-on-64-only.reg
  expect_trace i686 off
  expect_trace x86_64 on
  import_reg trace-on.reg
  expect_trace i686 on
  expect_trace x86_64 on
  import_reg trace-off.reg
  expect_trace i686 off
  expect_trace x86_64 off
  import_reg trace-on.reg 32
  expect_trace i686 on
  expect_trace x86_64 off
  import_reg trace-off.reg 32
  import_reg trace-off.reg
  expect_trace i686 off
  expect_trace x86_64 off
  echo "trace lines written under WoW64 and by the x86_64 DLL:"
  tr -d '\r' < "$work/TwainDriverLibrary.log" | sed 's/^/  /' | tail -n 4
}
step "tracing on/off via regedit (WoW64, x64)" trace_switch

# A TLS device for the cycles: the Linux one, which Wine programs reach on
# the host's loopback.
start_device() {
  local devsim=$src/build/revoro-devsim out=$build_root/build-wow64-devsim.out
  if [ ! -x "$devsim" ]; then
    timeout 600 cmake -S "$src" -B "$build_root/build-devsim" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DREVORO_BUILD_TESTS=OFF -DREVORO_BUILD_BENCH=OFF > "$build_root/build-devsim.configure.log" 2>&1
    timeout 600 cmake --build "$build_root/build-devsim" -j"$jobs" --target revoro-devsim > /dev/null
    devsim=$build_root/build-devsim/revoro-devsim
  fi
  "$devsim" --tls < /dev/null > "$out" 2>&1 &
  devsim_pid=$!
  local waited=0
  while ! grep -q '^listening on' "$out" && [ "$waited" -lt 100 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  device=$(awk '/^listening on/ {print $3; exit}' "$out")
  [ -n "$device" ] || { cat "$out" >&2; return 1; }
  echo "device $device (tls)"
}

# A host that loads the driver for each session: 100 cycles of load,
# session, unload keep the process's handles and committed memory flat.
cycles() {
  start_device
  local dir
  for dir in "$win32" "$win64"; do
    WINEPREFIX=$prefix64 timeout 300 wine "$dir/dll_check.exe" cycles 100 RevOro.dll none
    WINEPREFIX=$prefix64 timeout 300 wine "$dir/dll_check.exe" cycles 100 RevOro.dll
    WINEPREFIX=$prefix64 timeout 300 wine "$dir/dll_check.exe" cycles 100 RevOro.dll "tls:$device"
  done
  kill "$devsim_pid" 2> /dev/null || true
  devsim_pid=
}
step "100 load/unload cycles (WoW64, x64)" cycles

# The archives, and their tools started from the unpacked folder: they run
# on the DLL as it ships.
packages() {
  timeout 300 "$here/package.sh" "$build_root"
  local bits unpacked name
  for bits in 32 64; do
    name=RevOro-$project_version-win$bits
    unpacked=$build_root/build-package-check
    rm -rf "$unpacked"
    mkdir -p "$unpacked"
    unzip -q "$build_root/out/$name.zip" -d "$unpacked"
    (cd "$unpacked/$name" && WINEPREFIX=$prefix64 timeout 120 wine revoro-scan.exe --help > /dev/null &&
      WINEPREFIX=$prefix64 timeout 120 wine revoro-trace.exe --help > /dev/null)
    echo "$name: revoro-scan.exe (the library linked in) and revoro-trace.exe (on the packaged RevOro.dll) start"
    rm -rf "$unpacked"
  done
}
step "packages" packages
