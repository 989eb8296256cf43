#!/usr/bin/env bash
# Installs what the Windows cross build and its Wine test run need on Debian:
# the mingw-w64 compilers (win32 thread model for the DLL, posix for the tests
# and tools, which use std::thread), clang-cl and lld-link for the example
# host's MSVC-style build, llvm-dlltool (llvm) for RevOro.lib,
# Wine for 32- and 64-bit programs, and dpkg-dev plus a deb-src entry (made
# by deb-src.sh from the machine's own apt sources) so that OpenSSL's source
# package can be fetched. Installs only what is missing and prints what it
# installs. Needs root.
set -euo pipefail

packages=(cmake ninja-build make perl dpkg-dev binutils zip unzip
  mingw-w64 g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
  g++-mingw-w64-i686-win32 g++-mingw-w64-x86-64-win32
  binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
  wine wine32:i386 wine64 googletest openssl gnutls-bin gcc libc6-dev
  clang lld llvm)

if [ "$(id -u)" -ne 0 ]; then
  echo "install: needs root (apt-get, dpkg --add-architecture)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
updated=0
update() {
  if [ "$updated" -eq 0 ]; then
    echo "install: apt-get update"
    apt-get update -qq
    updated=1
  fi
}

# wine32 is an i386 package.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "install: adding the i386 architecture"
  dpkg --add-architecture i386
  updated=0
fi

# apt-get source needs a deb-src entry for the release: deb-src.sh makes one
# from the machine's own apt sources, so it goes through whatever mirror or
# proxy the machine uses.
if ! grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  "$(dirname "$0")/deb-src.sh" /etc/apt
  updated=0
fi

missing=()
for pkg in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  update
  echo "install: installing ${missing[*]}"
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
elif [ "$updated" -eq 0 ] && ! apt-get indextargets --format '$(IDENTIFIER)' 2>/dev/null | grep -qx Sources; then
  # A fresh deb-src entry needs its index before apt-get source works.
  update
else
  echo "install: nothing to install"
fi
echo "install: done"
