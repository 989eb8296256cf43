#!/usr/bin/env bash
# The Windows build and its test run on a Debian machine: installs the
# cross compilers and Wine, builds static OpenSSL (cached outside the clone),
# cross-builds RevOro.dll for i686 with its tests and for x86_64 alone,
# checks the DLL's exports, and runs the suites under 32-bit Wine with
# ctest. Prints how long each step took. Idempotent; every step is bounded.
#
# Environment: REVORO_CACHE (default /var/cache/revoro), BUILD_ROOT (default
# the clone: build-win32/ and build-win64/ go there), JOBS.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
cache=${REVORO_CACHE:-/var/cache/revoro}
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
  timings+=("$(printf '%-34s %4d s' "$name" $((SECONDS - start)))")
}
report_times() {
  echo "== time per step"
  [ ${#timings[@]} -eq 0 ] || printf '  %s\n' "${timings[@]}"
}
on_exit() {
  local rc=$?
  [ -z "${WINEPREFIX:-}" ] || wineserver -k > /dev/null 2>&1 || true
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
step "openssl (cached by version)" build_openssl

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
step "cross build i686 (DLL, tests)" configure_and_build "$win32" toolchain-i686-mingw.cmake "$openssl_i686" \
  -DREVORO_BUILD_TESTS=ON -DREVORO_BUILD_TOOLS=ON
step "cross build x86_64 (DLL)" configure_and_build "$win64" toolchain-x86_64-mingw.cmake "$openssl_x86_64" \
  -DREVORO_BUILD_TESTS=OFF -DREVORO_BUILD_TOOLS=OFF

# Exactly the ten exports under their plain names, and no mingw run-time
# DLL that a driver's machine would lack.
check_dll() {
  local dll=$1 objdump=$2
  local expected="ND_Close ND_ErrorString ND_GetHostName ND_Init ND_Open ND_Read ND_Read_ReceiveDataBlock ND_Read_ReceiveHeader ND_Uninit ND_Write"
  local dump names imports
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
  # The static OpenSSL must not carry build-machine paths: on Windows they
  # name folders on the current drive, which any user may be able to create.
  local paths
  paths=$(strings -a "$dll" | grep -E '/var/cache|engines-3|ossl-modules' | sort -u || true)
  if [ -n "$paths" ]; then
    echo "$dll holds build-machine paths:" >&2
    echo "$paths" >&2
    return 1
  fi
  echo "$dll: ten plain exports; imports $imports; no build-machine path"
}
check_dlls() {
  check_dll "$win32/RevOro.dll" i686-w64-mingw32-objdump
  check_dll "$win64/RevOro.dll" x86_64-w64-mingw32-objdump
  ls -l "$win32/RevOro.dll" "$win32/RevOro.lib" "$win64/RevOro.dll" "$win64/RevOro.lib"
}
step "exports and imports" check_dlls

export WINEARCH=win32 WINEPREFIX=$cache/wine32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
make_prefix() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    timeout 300 wineboot -i > "$cache/wineboot.log" 2>&1
    timeout 120 wineserver -w
  fi
  echo "prefix $WINEPREFIX ($(wine --version))"
}
step "wine prefix (32-bit)" make_prefix

# One server for the whole run, so that each test program starts at once.
# Its descriptors go nowhere: it outlives the commands that started it.
timeout 60 wineserver -p < /dev/null > /dev/null 2>&1 || true  # already up is fine
# The first program of a fresh server brings the prefix up to date, which
# takes a while; test listing has a deadline of its own.
timeout 300 wine cmd /c exit < /dev/null > /dev/null 2>&1 || true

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

# One test at a time: the trace switch lives in the one registry that all
# test processes share.
run_tests() {
  echo "not run on Windows: ${not_on_windows[*]}"
  timeout 3000 ctest --test-dir "$win32" --output-on-failure -j1 --timeout 300 -E "$exclude"
}
step "ctest under wine (i686)" run_tests
