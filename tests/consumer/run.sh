#!/usr/bin/env bash
# Installs the built tree into a temporary prefix, moves it elsewhere (an
# installed tree must not depend on where it was first put), then builds
# and runs a small C program against it through find_package(RevOro) and
# through pkg-config.
# Usage: run.sh BUILD_DIR [C_COMPILER]
set -euo pipefail
build=$1
cc=${2:-cc}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/first" >/dev/null
mv "$work/first" "$work/prefix"
prefix=$work/prefix
cd "$work"   # the library may write its trace log into the current directory

echo "consumer: find_package(RevOro) from the moved prefix"
cmake -S "$here" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DCMAKE_C_FLAGS="-Wall -Wextra -Wpedantic" >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log"; exit 1; }
cmake --build "$work/cmake" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
"$work/cmake/consumer"

echo "consumer: pkg-config from the moved prefix"
pc=$(find "$prefix" -name revoro.pc)
[ -n "$pc" ] || { echo "consumer: no revoro.pc installed" >&2; exit 1; }
export PKG_CONFIG_PATH=$(dirname "$pc")
echo "consumer: pkg-config --cflags --libs revoro: $(pkg-config --cflags --libs revoro)"
libdir=$(pkg-config --variable=libdir revoro)
[ -f "$(pkg-config --variable=includedir revoro)/RevOro.h" ] || { echo "consumer: includedir lacks RevOro.h" >&2; exit 1; }
# shellcheck disable=SC2046 # pkg-config's output is a list of words
"$cc" -Wall -Wextra -Wpedantic -Werror -o "$work/consumer-pc" "$here/consumer.c" \
  $(pkg-config --cflags --libs revoro) -Wl,-rpath,"$libdir"
"$work/consumer-pc"
