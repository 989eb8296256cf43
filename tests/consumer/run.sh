#!/usr/bin/env bash
# Installs the built tree, stripped, into a temporary prefix and moves it
# elsewhere (an installed tree must not depend on where it was first put).
# Checks the library's version names and the tools, then builds and runs a
# small C program against the tree through find_package(RevOro) and through
# pkg-config.
# Usage: run.sh BUILD_DIR [C_COMPILER]
set -euo pipefail
build=$1
cc=${2:-cc}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "consumer: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/first" --strip >/dev/null
mv "$work/first" "$work/prefix"
prefix=$work/prefix
cd "$work"   # the library may write its trace log into the current directory

lib=$(find "$prefix" -name libRevOro.so.1.0.0)
[ -n "$lib" ] || fail "no libRevOro.so.1.0.0 installed"
libdir=$(dirname "$lib")
[ "$(readlink "$libdir/libRevOro.so.1")" = libRevOro.so.1.0.0 ] || fail "libRevOro.so.1 is not a link to libRevOro.so.1.0.0"
[ "$(readlink "$libdir/libRevOro.so")" = libRevOro.so.1 ] || fail "libRevOro.so is not a link to libRevOro.so.1"
readelf -d "$lib" | grep -q 'SONAME.*\[libRevOro\.so\.1\]' || fail "SONAME is not libRevOro.so.1"
cmp -s "$prefix/share/doc/RevOro/LICENSE" "$here/../../LICENSE" || fail "the licence is not installed in share/doc/RevOro/"

# Every tool the build made is installed, stripped, and finds the moved library.
for tool in "$build"/revoro-*; do
  name=$(basename "$tool")
  case $name in *-bench) continue ;; esac   # benchmarks are not shipped
  [ -f "$tool" ] && [ -x "$tool" ] || continue
  installed=$prefix/bin/$name
  [ -x "$installed" ] || fail "$name is not installed in bin/"
  ! readelf -S "$installed" | grep -q '\.symtab' || fail "$name is installed unstripped"
  "$installed" --help >/dev/null || fail "installed $name --help failed"
  echo "consumer: $name installed, stripped, runs"
done

echo "consumer: find_package(RevOro) from the moved prefix"
cmake -S "$here" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DCMAKE_C_FLAGS="-Wall -Wextra -Wpedantic" >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log"; exit 1; }
cmake --build "$work/cmake" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
readelf -d "$work/cmake/consumer" | grep -q 'NEEDED.*\[libRevOro\.so\.1\]' || fail "the program does not need libRevOro.so.1"
"$work/cmake/consumer"

echo "consumer: pkg-config from the moved prefix"
pc=$(find "$prefix" -name revoro.pc)
[ -n "$pc" ] || fail "no revoro.pc installed"
export PKG_CONFIG_PATH=$(dirname "$pc")
echo "consumer: pkg-config --cflags --libs revoro: $(pkg-config --cflags --libs revoro)"
[ "$(pkg-config --variable=libdir revoro)" -ef "$libdir" ] || fail "pkg-config's libdir is not where the library is"
[ -f "$(pkg-config --variable=includedir revoro)/RevOro.h" ] || fail "includedir lacks RevOro.h"
# shellcheck disable=SC2046 # pkg-config's output is a list of words
"$cc" -Wall -Wextra -Wpedantic -Werror -o "$work/consumer-pc" "$here/consumer.c" \
  $(pkg-config --cflags --libs revoro) -Wl,-rpath,"$libdir"
"$work/consumer-pc"

# The README's example program, built against the moved tree and run against
# the simulated device; with no device built, it is only built.
echo "consumer: the README's example"
readme=$here/../../README.md
awk '/^## How a driver uses it/ {s = 1} s && /^```c$/ {c = 1; next} c && /^```$/ {exit} c' "$readme" >"$work/scan.c"
grep -q 'int main' "$work/scan.c" || fail "README.md: no example program under 'How a driver uses it'"
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$work/scan" "$work/scan.c" \
  $(pkg-config --cflags --libs revoro) -Wl,-rpath,"$libdir"
devsim=$build/revoro-devsim
[ -x "$devsim" ] || exit 0
"$devsim" --test-page 64x48 --notyet 1 --once >"$work/devsim.out" 2>&1 &
devsim_pid=$!
trap 'kill "$devsim_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
endpoint=
for _ in $(seq 100); do   # up to 10 s for the endpoint line
  endpoint=$(grep -oE '127\.0\.0\.1:[0-9]+' "$work/devsim.out" | head -n1) && [ -n "$endpoint" ] && break
  kill -0 "$devsim_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$endpoint" ] || { cat "$work/devsim.out"; fail "the simulated device printed no endpoint"; }
timeout 30 "$work/scan" "$endpoint" "$work/image.raw" || { cat "$work/devsim.out"; fail "the example's scan failed"; }
[ -s "$work/image.raw" ] || fail "the example wrote no image"
echo "consumer: the example scanned $(stat -c %s "$work/image.raw") bytes from $endpoint"
