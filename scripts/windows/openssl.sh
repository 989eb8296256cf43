#!/usr/bin/env bash
# Builds static OpenSSL libraries for mingw-w64 from Debian's openssl source
# package and installs them into a cache directory outside the clone, keyed
# by source version, architecture and build options, so later runs on the
# same machine reuse them. Prints the cache directory as its last line.
#
# The libraries go into RevOro.dll, which drivers load into any process,
# elevated ones included. So this OpenSSL loads nothing from files: no
# configuration file on its own (no-autoload-config), no engines, and no
# dynamic code at all (no-dso, which also turns off provider modules; the
# default and legacy providers are built in; the library does not load
# the legacy one yet).
# The suites of the oldest devices stay in (enable-weak-ssl-ciphers: 3DES
# and RC4, which the library offers last, after every other suite, and
# never with TlsMinVersion 1.2 or higher). Its directory settings are never used for
# loading, but they are written into the library: they name a fixed,
# admin-only Windows folder instead of a path on the build machine, which
# on Windows would be a folder on the current drive that any user may create.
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

# The C compiler of the win32 thread model: OpenSSL uses Windows threads
# itself, and nothing of it should need the pthread emulation.
cc=gcc-win32
options=(no-shared no-tests no-autoload-config no-engine no-dso enable-weak-ssl-ciphers)
ssldir="C:/Program Files/Common Files/SSL"
dirs=("OPENSSLDIR=$ssldir" "ENGINESDIR=$ssldir" "MODULESDIR=$ssldir")
# A change of any of these is a different build, so it gets its own cache.
key=$(printf '%s\n' "$cc" "${options[@]}" "${dirs[@]}" | sha256sum | cut -c1-10)

# Two runs on one machine (another clone, another Wine prefix) take turns:
# the second finds the first one's build in the cache.
mkdir -p "$cache"
exec 9> "$cache/.openssl.lock"
flock -w 3000 9 || { echo "openssl: another build holds $cache/.openssl.lock" >&2; exit 1; }

specs=() versions=()
for spec in openssl "openssl/$codename"; do
  v=$(dsc_version "$spec")
  [ -n "$v" ] || continue
  specs+=("$spec") versions+=("$v")
  if [ -f "$cache/openssl-$v-$arch-$key/.complete" ]; then
    echo "openssl: cached $cache/openssl-$v-$arch-$key" >&2
    echo "$cache/openssl-$v-$arch-$key"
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
prefix=$cache/openssl-$version-$arch-$key

build=$cache/src/build-$version-$arch-$key
rm -rf "$build" "$prefix"
mkdir -p "$build"
echo "openssl: building $version for $host in $build" >&2
cd "$build"
echo "openssl: options ${options[*]}" >&2
CC=$cc "$src/Configure" "$target" "${options[@]}" \
  --cross-compile-prefix="$host-" --prefix="$prefix" --libdir=lib \
  > configure.log 2>&1 || { tail -n 40 configure.log >&2; exit 1; }
make -j"$jobs" "${dirs[@]}" build_libs > make.log 2>&1 || { tail -n 40 make.log >&2; exit 1; }
make install_dev > install.log 2>&1 || { tail -n 40 install.log >&2; exit 1; }
cp "$src/LICENSE.txt" "$prefix/" 2>/dev/null || true
touch "$prefix/.complete"
cd /
rm -rf "$build"
echo "openssl: installed $prefix" >&2
echo "$prefix"
