#!/usr/bin/env bash
# The Windows build and its test run on a Debian machine: installs the
# cross compilers and Wine, builds static OpenSSL (cached outside the clone),
# cross-builds RevOro.dll as it ships for i686 and x86_64 (win32 thread
# model, stripped, its debug information in RevOro.dll.debug, RevOro.lib
# in the short import format) and the test suites and tools (posix thread
# model), checks the DLLs (exports, imports, no build-machine path, no
# pthread emulation, PE subsystem and image versions, version resource)
# and links RevOro.lib with lld-link /SAFESEH, makes the two zip packages
# and unpacks them: from here on every program that loads RevOro.dll loads
# the zip's. Runs the suites with ctest (the static library, for the
# platform seam) under 32-bit Wine and, built for x86_64, in a 64-bit
# prefix, and the suite of the exports
# (tests/windows/dll_suite.c) against the Linux revoro-devsim on 127.0.0.1
# with the i686 DLL in the 32-bit prefix, and in a 64-bit prefix with the
# i686 DLL under WoW64 and the x86_64 DLL; there too the .reg files
# imported with regedit switch tracing on and off, and 100 load/unload
# cycles leave handles and memory flat. Prints how long each step took.
# Idempotent; every step is bounded in time.
#
# Environment:
#   REVORO_CACHE         OpenSSL builds and default Wine prefixes (/var/cache/revoro)
#   REVORO_WINEPREFIX    32-bit Wine prefix for the suites ($REVORO_CACHE/wine32)
#   REVORO_WINEPREFIX64  64-bit Wine prefix for WoW64 and the x86_64 DLL
#                        ($REVORO_CACHE/wine64)
#   BUILD_ROOT           where build-win32/, build-win64/, build-win32-tests/
#                        and build-win64-tools/ (tests and tools) go
#                        (default: the clone)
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
device_pids=()
profiles_dir=
on_exit() {
  local rc=$?
  [ -z "$devsim_pid" ] || kill "$devsim_pid" 2> /dev/null || true
  [ ${#device_pids[@]} -eq 0 ] || kill "${device_pids[@]}" 2> /dev/null || true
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
step "cross build x86_64 tests, tools (posix)" configure_and_build "$tools64" toolchain-x86_64-mingw-posix.cmake \
  "$openssl_x86_64" -DREVORO_BUILD_TESTS=ON -DREVORO_BUILD_TOOLS=ON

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
  no_build_paths "$dll"
  if "$objdump" -h "$dll" | grep '\.debug_' > /dev/null; then
    echo "$dll is not stripped" >&2
    return 1
  fi
  if ! "$objdump" -s -j .gnu_debuglink "$dll" | grep -q 'RevOro.dll.debu'; then
    echo "$dll names no RevOro.dll.debug in .gnu_debuglink" >&2
    return 1
  fi
  # (grep reads to the end: with -q the objdump it leaves would fail the pipe)
  if ! "$objdump" --dwarf=info "${dll%/*}/RevOro.dll.debug" 2> /dev/null | grep 'ND_Read_ReceiveDataBlock' > /dev/null; then
    echo "${dll%/*}/RevOro.dll.debug holds no debug information of the exports" >&2
    return 1
  fi
  local image
  image=$(echo "$dump" | awk '/^MajorImageVersion/ {a=$2} /^MinorImageVersion/ {b=$2} END {print a "." b}')
  if [ "$image" != "${project_version%.*}" ]; then
    echo "$dll: image version $image, want ${project_version%.*}" >&2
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
  echo "$dll: ten plain exports; imports $imports; subsystem $subsystem; image $image; version $version;" \
    "stripped, debug information in RevOro.dll.debug; no pthread emulation, no build-machine path"
}
# No path of the build machine: not the clone's, not the build's, not
# OpenSSL's (its build lies under the cache).
no_build_paths() { # file
  local paths
  paths=$(strings -a "$1" | grep -F -e "$src/" -e "$build_root/" -e "$cache/" -e engines-3 -e ossl-modules |
    sort -u || true)
  if [ -n "$paths" ]; then
    echo "$1 holds build-machine paths:" >&2
    echo "$paths" | head -n 20 >&2
    return 1
  fi
}
# The version lives in the public header; CMakeLists.txt reads it from there.
project_version=$(sed -n 's/^#define REVORO_VERSION_TEXT "\([0-9.]*\)".*/\1/p' "$src/include/RevOro.h")
check_dlls() {
  check_dll "$win32/RevOro.dll" i686-w64-mingw32-objdump
  check_dll "$win64/RevOro.dll" x86_64-w64-mingw32-objdump
  local tool
  for tool in "$tests32"/revoro-*.exe "$tools64"/revoro-*.exe; do
    no_build_paths "$tool"
  done
  echo "tools: no build-machine path"
  ls -l "$win32/RevOro.dll" "$win32/RevOro.dll.debug" "$win32/RevOro.lib" \
    "$win64/RevOro.dll" "$win64/RevOro.dll.debug" "$win64/RevOro.lib"
}
step "DLL checks" check_dlls

# RevOro.lib as an MSVC-style linker takes it: lld-link with /SAFESEH for
# i686 (Visual Studio's default for 32-bit projects), which refuses ld's
# own import libraries; the program runs under Wine further on.
link_checks() {
  local arch target safeseh dir
  for arch in i686 x86_64; do
    dir=$win32 target=i686-pc-windows-msvc safeseh=/safeseh
    [ "$arch" = i686 ] || dir=$win64 target=x86_64-pc-windows-msvc safeseh=
    timeout 120 clang --target=$target -O2 -Wall -Werror -c "$src/tests/windows/link_check.c" -o "$dir/link_check.obj"
    timeout 120 lld-link /nologo /subsystem:console /entry:LinkCheckEntry /nodefaultlib $safeseh \
      /out:"$dir/link_check.exe" "$dir/link_check.obj" "$dir/RevOro.lib"
    echo "$arch: lld-link ${safeseh:-(x64)} took RevOro.lib"
  done
}
step "RevOro.lib with lld-link /SAFESEH" link_checks

# The check program that loads the DLL as a host does; plain C, so it
# brings no C++ run-time of its own.
build_checks() {
  local arch dir
  for arch in i686 x86_64; do
    dir=$win32
    [ "$arch" = i686 ] || dir=$win64
    "$arch-w64-mingw32-gcc-win32" -O2 -Wall -Wextra -Werror -I"$src/include" "$src/tests/windows/dll_check.c" \
      -o "$dir/dll_check.exe"
    # Linked with RevOro.lib, as a driver is.
    "$arch-w64-mingw32-gcc-win32" -O2 -Wall -Wextra -Werror -I"$src/include" "$src/tests/windows/dll_suite.c" \
      "$dir/RevOro.lib" -lws2_32 -o "$dir/dll_suite.exe"
  done
}
step "check programs (both architectures)" build_checks

# The archives, made now and unpacked into build-kit-win32/ and
# build-kit-win64/: the check programs are put beside the zip's own
# RevOro.dll, so that every run below loads the bytes that ship.
kit32= kit64=
kits() {
  timeout 300 "$here/package.sh" "$build_root"
  local bits name kit dir
  for bits in 32 64; do
    name=RevOro-$project_version-win$bits
    kit=$build_root/build-kit-win$bits
    dir=$win32
    [ "$bits" = 32 ] || dir=$win64
    rm -rf "$kit"
    mkdir -p "$kit"
    unzip -q "$build_root/out/$name.zip" -d "$kit"
    cp "$dir/dll_check.exe" "$dir/dll_suite.exe" "$dir/link_check.exe" "$kit/$name/"
    cmp -s "$dir/RevOro.dll" "$kit/$name/RevOro.dll" || { echo "$name.zip: RevOro.dll is not the one built" >&2; return 1; }
    echo "$name.zip: RevOro.dll sha256 $(sha256sum < "$kit/$name/RevOro.dll" | cut -c1-64), as built"
    if [ "$bits" = 32 ]; then kit32=$kit/$name; else kit64=$kit/$name; fi
  done
}
step "packages, unpacked for the runs" kits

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
#    "want read";
#  - the error code of a reset in the middle of a body: under Wine 8 the
#    recv after it returns 0, a close, where Windows returns WSAECONNRESET;
#    the call still fails and says why (the suite of the exports checks
#    that).
not_on_windows=(
  'CloseShares\.StrayClosesKeepAnotherHandleWorking'
  'CloseState\.ReleasesWhatTheOpenLeftAndTracesNothing'
  'CloseCycles\.LeaveNoDescriptorBehind'
  'HostName\.LoopbackAddress/(BufferTooSmall|SocketLibraryNotStarted)'
  'DevsimTlsFaults\.StallNeverAnswersAndGarbageFailsTheHandshake'
  'CauseTest\.HandleKeepsWhatFailedHowAndHowFar/BodyReset'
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
run_tests() { # build prefix
  echo "not run on Windows: ${not_on_windows[*]}"
  local log=$1/ctest-wine.log rc=0
  WINEPREFIX=$2 timeout 3000 ctest --test-dir "$1" --output-on-failure -j1 --timeout 300 -E "$exclude" 2>&1 |
    tee "$log" || rc=$?
  [ "$rc" -ne 0 ] || return 0
  # Now and then Wine fails to start a program at all ("Application could
  # not be started"): that test never ran, so it is run once more. Only when
  # every failure is such a start; a test that ran and failed is not repeated.
  local failed starts
  failed=$(sed -n '/^The following tests FAILED:/,/^Errors while running CTest/p' "$log" | grep -c ' - ' || true)
  starts=$(grep -c '^Application could not be started' "$log" || true)
  if [ "$failed" -gt 0 ] && [ "$failed" -eq "$starts" ]; then
    echo "wine could not start $starts test program(s); running those once more"
    WINEPREFIX=$2 timeout 600 ctest --test-dir "$1" --output-on-failure -j1 --timeout 300 --rerun-failed
    return
  fi
  return "$rc"
}
step "ctest under wine (i686)" run_tests "$tests32" "$prefix32"

# The Linux revoro-devsim, which the Wine programs reach on the host's
# loopback: the clone's native build's, or built here.
devsim=
linux_devsim() {
  devsim=$src/build/revoro-devsim
  if [ ! -x "$devsim" ]; then
    timeout 600 cmake -S "$src" -B "$build_root/build-devsim" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DREVORO_BUILD_TESTS=OFF -DREVORO_BUILD_BENCH=OFF > "$build_root/build-devsim.configure.log" 2>&1
    timeout 600 cmake --build "$build_root/build-devsim" -j"$jobs" --target revoro-devsim > /dev/null
    devsim=$build_root/build-devsim/revoro-devsim
  fi
}

# One device for each behaviour the suite of the exports meets, named as
# tests/windows/dll_suite.c names them; they serve every run below. The
# trickle device sends 20 bytes, then holds its next piece past any run.
devices=()
start_devices() {
  linux_devsim
  local dir=$build_root/build-devices spec name out waited names=()
  rm -rf "$dir"
  mkdir -p "$dir"
  for spec in "good:" "tls:--tls" "notyet:--notyet 1" "stall:--stall-after 1" \
    "trickle:--piece 20 --piece-delay 3600000" "closehdr:--close-mid-header 0" "closebody:--close-mid-body 0" \
    "reset:--close-mid-body 0 --abrupt" "version:--wrong-version 0" "oversize:--oversize 0"; do
    name=${spec%%:*}
    # shellcheck disable=SC2086 # the options are words
    "$devsim" --test-page 200x100 ${spec#*:} < /dev/null > "$dir/$name.out" 2>&1 &
    device_pids+=($!)
    names+=("$name")
  done
  # By name, not by the files there now: a device just started may not
  # have made its file yet.
  for name in "${names[@]}"; do
    waited=0
    while ! grep -qs '^listening on' "$dir/$name.out" && [ "$waited" -lt 100 ]; do
      sleep 0.1
      waited=$((waited + 1))
    done
    out=$(awk '/^listening on/ {print $3; exit}' "$dir/$name.out" 2> /dev/null)
    [ -n "$out" ] || { cat "$dir/$name.out" >&2; return 1; }
    devices+=("$name=$out")
  done
  echo "devices: ${devices[*]}"
}
step "devices for the exports (Linux revoro-devsim)" start_devices

# The suites that drive the shipped DLL through its exports, run in every
# configuration a driver meets. Each is a function called as
#   FUNC KIT PREFIX WORK
# KIT: the unpacked zip's folder, where its program lies beside the zip's
# RevOro.dll (kits() puts it there); PREFIX: the Wine prefix; WORK: an empty
# current directory for the run (the trace log lands there).
suite_exports() {
  (cd "$3" && WINEPREFIX=$2 timeout 300 wine "$1/dll_suite.exe" "${devices[@]}") ||
    { echo "the trace of the run:"; tr -d '\r' < "$3/TwainDriverLibrary.log" | tail -n 60; return 1; }
}
suite_link_check() {
  (cd "$3" && WINEPREFIX=$2 timeout 60 wine "$1/link_check.exe")
  echo "link_check.exe (lld-link, RevOro.lib) ran"
}
shipped_suites=(suite_exports suite_link_check)
run_shipped() { # label kit prefix
  local work=$build_root/build-shipped-$1 suite
  echo "$2/RevOro.dll, sha256 $(sha256sum < "$2/RevOro.dll" | cut -c1-64)"
  for suite in "${shipped_suites[@]}"; do
    rm -rf "$work"
    mkdir -p "$work"
    "$suite" "$2" "$3" "$work"
  done
}
step "shipped DLL: i686, 32-bit prefix" run_shipped i686-wine32 "$kit32" "$prefix32"

step "wine prefix (64-bit, WoW64)" make_prefix "$prefix64" win64
# The same suites built for x86_64: 8-byte pointers and sockets, 64-bit
# Winsock's WSADATA.
step "ctest under wine (x86_64)" run_tests "$tools64" "$prefix64"
step "shipped DLL: i686 under WoW64" run_shipped i686-wow64 "$kit32" "$prefix64"
step "shipped DLL: x86_64, 64-bit prefix" run_shipped x86_64 "$kit64" "$prefix64"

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
    local dir=$kit32
    [ "$1" = i686 ] || dir=$kit64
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
  local out=$build_root/build-wow64-devsim.out
  linux_devsim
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
  for dir in "$kit32" "$kit64"; do
    WINEPREFIX=$prefix64 timeout 300 wine "$dir/dll_check.exe" cycles 100 RevOro.dll none
    WINEPREFIX=$prefix64 timeout 300 wine "$dir/dll_check.exe" cycles 100 RevOro.dll
    WINEPREFIX=$prefix64 timeout 300 wine "$dir/dll_check.exe" cycles 100 RevOro.dll "tls:$device"
  done
  kill "$devsim_pid" 2> /dev/null || true
  devsim_pid=
}
step "100 load/unload cycles (WoW64, x64)" cycles

# The tools started from the unpacked folders: they run on the DLL as it
# ships.
package_tools() {
  local kit
  for kit in "$kit32" "$kit64"; do
    (cd "$kit" && WINEPREFIX=$prefix64 timeout 120 wine revoro-scan.exe --help > /dev/null &&
      WINEPREFIX=$prefix64 timeout 120 wine revoro-trace.exe --help > /dev/null)
    echo "${kit##*/}: revoro-scan.exe (the library linked in) and revoro-trace.exe (on the packaged RevOro.dll) start"
  done
}
step "package tools start" package_tools
step "example host on the zips (MinGW, clang-cl)" timeout 900 "$here/host-test.sh" "$build_root" "$prefix64"
