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

# Every tool the build made is installed, stripped, and finds the moved library.
for tool in "$build"/revoro-*; do
  name=$(basename "$tool")
  [ -x "$tool" ] && [ "$name" != revoro-bench ] || continue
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
