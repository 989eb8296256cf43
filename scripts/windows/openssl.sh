#!/usr/bin/env bash
# Builds static OpenSSL libraries for mingw-w64 from Debian's openssl source
# package and installs them into a cache directory outside the clone, keyed
# by source version and architecture, so later runs on the same machine
# reuse them. Prints the cache directory as its last line.
#
# Usage: scripts/windows/openssl.sh i686|x86_64
# Environment: REVORO_CACHE (default /var/cache/revoro), JOBS.
set -euo pipefail

arch=${1:?usage: openssl.sh i686|x86_64}
case "$arch" in
  i686) target=mingw ;;
  x86_64) target=mingw64 ;;
  *) echo "openssl: unknown architecture $arch" >&2; exit 2 ;;
esac
cache=${REVORO_CACHE:-/var/cache/revoro}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
host=$arch-w64-mingw32

# Candidates in order: what apt-get source would fetch (the newest source
# listed), then the release suite's own, since the archive does not always
# still serve the newest. A cached build of either is taken as it is.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
dsc_version() {
  apt-get source --print-uris "$1" 2>/dev/null |
    awk '$2 ~ /^openssl_.*\.dsc$/ { sub(/^openssl_/, "", $2); sub(/\.dsc$/, "", $2); print $2; exit }'
}
specs=() versions=()
for spec in openssl "openssl/$codename"; do
  v=$(dsc_version "$spec")
  [ -n "$v" ] || continue
  specs+=("$spec") versions+=("$v")
  if [ -f "$cache/openssl-$v-$arch/.complete" ]; then
    echo "openssl: cached $cache/openssl-$v-$arch" >&2
    echo "$cache/openssl-$v-$arch"
    exit 0
  fi
done
if [ ${#specs[@]} -eq 0 ]; then
  echo "openssl: no openssl source package is listed (is there a deb-src entry? see install.sh)" >&2
  exit 1
fi

version= src=
for i in "${!specs[@]}"; do
  v=${versions[$i]}
  upstream=${v%-*}
  upstream=${upstream#*:}
  candidate=$cache/src/openssl-$v
  if [ ! -f "$candidate/.unpacked" ]; then
    echo "openssl: fetching source ${specs[$i]} ($v)" >&2
    fetch=$cache/src/fetch-$v
    rm -rf "$candidate" "$fetch"
    mkdir -p "$fetch"
    if ! (cd "$fetch" && timeout 600 apt-get source -qq "${specs[$i]}" > fetch.log 2>&1); then
      echo "openssl: ${specs[$i]} is not served:" >&2
      grep -E '^E:' "$fetch/fetch.log" | head -n 3 >&2 || true
      rm -rf "$fetch"
      continue
    fi
    mv "$fetch/openssl-$upstream" "$candidate"
    rm -rf "$fetch"
    # Debian's pic.patch turns the 32-bit x86 assembler into position-
    # independent ELF code, which the Windows (COFF) output cannot take;
    # mingw needs the upstream assembler.
    if [ -f "$candidate/debian/patches/pic.patch" ]; then
      (cd "$candidate" && patch -s -R -p1 < debian/patches/pic.patch)
    fi
    touch "$candidate/.unpacked"
  fi
  version=$v src=$candidate
  break
done
if [ -z "$version" ]; then
  echo "openssl: no openssl source could be fetched" >&2
  exit 1
fi
prefix=$cache/openssl-$version-$arch

build=$cache/src/build-$version-$arch
rm -rf "$build" "$prefix"
mkdir -p "$build"
echo "openssl: building $version for $host in $build" >&2
cd "$build"
# gcc-posix: the same thread model as the library and its tests.
CC=gcc-posix CXX=g++-posix "$src/Configure" "$target" no-shared no-tests no-module \
  --cross-compile-prefix="$host-" --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl" \
  > configure.log 2>&1 || { tail -n 40 configure.log >&2; exit 1; }
make -j"$jobs" build_libs > make.log 2>&1 || { tail -n 40 make.log >&2; exit 1; }
make install_dev > install.log 2>&1 || { tail -n 40 install.log >&2; exit 1; }
cp "$src/LICENSE.txt" "$prefix/" 2>/dev/null || true
touch "$prefix/.complete"
cd /
rm -rf "$build"
echo "openssl: installed $prefix" >&2
echo "$prefix"
