#!/usr/bin/env bash
# Checks deb-src.sh against apt configurations made here: the entries it
# writes, and what it leaves out. Needs no root and no network; its sources
# name local file: paths, so the repository names no archive.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0

# case NAME: reads $work/NAME/ (made by the caller), compares each written
# file with $work/NAME.want.<file> and the exit code with $2.
check() {
  local name=$1 want_rc=$2 rc=0 ok=1 f
  CODENAME=bookworm "$here/deb-src.sh" "$work/$name" > "$work/$name.out" 2>&1 || rc=$?
  [ "$rc" -eq "$want_rc" ] || { echo "$name: exit $rc, want $want_rc"; ok=0; }
  for f in sources list; do
    local got=$work/$name/sources.list.d/revoro-deb-src.$f want=$work/$name.want.$f
    if [ -f "$want" ]; then
      diff -u "$want" "$got" || { echo "$name: revoro-deb-src.$f differs"; ok=0; }
    elif [ -e "$got" ]; then
      echo "$name: wrote revoro-deb-src.$f, want none"; ok=0
    fi
  done
  if [ "$ok" -eq 1 ]; then
    passed=$((passed + 1)); echo "ok   $name"
  else
    failed=$((failed + 1)); echo "FAIL $name"; cat "$work/$name.out"
  fi
}
setup() { mkdir -p "$work/$1/sources.list.d"; }

# deb822: the release's stanzas keep their URIs, components, options and
# an inline key; other suites, disabled stanzas, deb-src-less repositories
# and comments are left out.
setup deb822
cat > "$work/deb822/sources.list.d/debian.sources" <<'S'
Types: deb
# a comment inside the stanza
URIs: file:/srv/first/debian
Suites: bookworm bookworm-updates bookworm-backports-sloppy-other
Components: main contrib
Architectures: amd64
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 AAAA
 -----END PGP PUBLIC KEY BLOCK-----

Types: deb
URIs: file:/srv/first/debian-security
Suites: bookworm-security
Components: main
Enabled: no

Types: deb
URIs: file:/srv/second/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
S
cat > "$work/deb822/sources.list.d/vendor.sources" <<'S'
Types: deb
URIs: file:/srv/vendor/apt
Suites: nodistro
Components: main
S
cat > "$work/deb822.want.sources" <<'S'
Types: deb-src
URIs: file:/srv/first/debian
Suites: bookworm bookworm-updates bookworm-backports-sloppy-other
Components: main contrib
Architectures: amd64
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 AAAA
 -----END PGP PUBLIC KEY BLOCK-----

Types: deb-src
URIs: file:/srv/second/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
S
check deb822 0

# One-line format, in sources.list and in a .list file: options stay,
# trailing comments and other releases go.
setup oneline
cat > "$work/oneline/sources.list" <<'S'
# deb file:/srv/commented/debian bookworm main
deb [signed-by=/k.gpg] file:/srv/first/debian bookworm main non-free-firmware # note
deb file:/srv/first/debian trixie main
deb file:/srv/vendor/apt stable main
S
echo 'deb file:/srv/first/debian-security bookworm-security main' > "$work/oneline/sources.list.d/sec.list"
cat > "$work/oneline.want.list" <<'S'
deb-src [signed-by=/k.gpg] file:/srv/first/debian bookworm main non-free-firmware
deb-src file:/srv/first/debian-security bookworm-security main
S
check oneline 0

# Both formats at once; an earlier run's own files are not read again.
setup both
echo 'deb file:/srv/a/debian bookworm main' > "$work/both/sources.list.d/a.list"
printf 'Types: deb\nURIs: file:/srv/b/debian\nSuites: bookworm\nComponents: main\n' > "$work/both/sources.list.d/b.sources"
echo 'deb-src file:/srv/stale/debian bookworm main' > "$work/both/sources.list.d/revoro-deb-src.list"
printf 'Types: deb-src\nURIs: file:/srv/b/debian\nSuites: bookworm\nComponents: main\n' > "$work/both.want.sources"
echo 'deb-src file:/srv/a/debian bookworm main' > "$work/both.want.list"
check both 0

# Nothing for the release: an error, and no file.
setup none
printf 'Types: deb\nURIs: file:/srv/vendor/apt\nSuites: nodistro\nComponents: main\n' > "$work/none/sources.list.d/v.sources"
check none 1

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
