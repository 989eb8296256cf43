#!/usr/bin/env bash
# Writes deb-src entries for the release into APT_DIR/sources.list.d/ (in
# revoro-deb-src.sources and/or revoro-deb-src.list), made from the binary
# entries already configured under APT_DIR for the release and its -updates
# and -security suites: the same URIs, suites, components, signing key and
# options, so source packages come through the same mirror or proxy. Reads
# the deb822 .sources format and the one-line format. Entries of other
# repositories are left out, since they may serve no source at all.
#
# Usage: scripts/windows/deb-src.sh [APT_DIR]   (default /etc/apt)
# Environment: CODENAME (default: VERSION_CODENAME of /etc/os-release).
set -euo pipefail

apt_dir=${1:-/etc/apt}
codename=${CODENAME:-$(. /etc/os-release && echo "${VERSION_CODENAME:-}")}
if [ -z "$codename" ]; then
  echo "deb-src: the release has no code name (set CODENAME)" >&2
  exit 2
fi

deb822_to_src() {
  # One stanza per paragraph; a continuation line (a multi-line Signed-By
  # key) stays with its field. Comments are dropped.
  awk -v codename="$codename" '
    function release(suite) { return suite == codename || index(suite, codename "-") == 1 }
    function flush(   i, n, parts, suites) {
      if (nf > 0 && types ~ /(^|[ \t])deb([ \t]|$)/ && tolower(enabled) != "no") {
        n = split(suitesval, parts, /[ \t]+/)
        suites = ""
        for (i = 1; i <= n; i++)
          if (release(parts[i])) suites = suites (suites == "" ? "" : " ") parts[i]
        if (suites != "") {
          if (out++) print ""
          print "Types: deb-src"
          for (i = 1; i <= nf; i++) {
            if (name[i] == "types" || name[i] == "enabled") continue
            if (name[i] == "suites") print "Suites: " suites
            else print text[i]
          }
        }
      }
      nf = 0; types = ""; suitesval = ""; enabled = ""
    }
    FNR == 1 { flush() }
    /^[ \t]*#/ { next }
    /^[ \t]*$/ { flush(); next }
    /^[ \t]/ { if (nf) text[nf] = text[nf] "\n" $0; next }
    {
      field = $0; sub(/:.*/, "", field)
      value = $0; sub(/^[^:]*:[ \t]*/, "", value)
      nf++
      name[nf] = tolower(field); text[nf] = $0
      if (name[nf] == "types") types = value
      if (name[nf] == "suites") suitesval = value
      if (name[nf] == "enabled") enabled = value
    }
    END { flush() }
  ' "$@"
}

oneline_to_src() {
  # deb [option=value ...] URI suite component...
  awk -v codename="$codename" '
    { sub(/[ \t]*#.*/, "") }
    $1 == "deb" {
      i = 2
      if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
      suite = $(i + 1)
      if (suite == codename || index(suite, codename "-") == 1) {
        sub(/^deb/, "deb-src")
        print
      }
    }
  ' "$@"
}

# Every configured file but this script's own output.
deb822=() oneline=()
[ ! -f "$apt_dir/sources.list" ] || oneline+=("$apt_dir/sources.list")
for f in "$apt_dir"/sources.list.d/*.sources; do
  [ -f "$f" ] && [ "${f##*/}" != revoro-deb-src.sources ] && deb822+=("$f")
done
for f in "$apt_dir"/sources.list.d/*.list; do
  [ -f "$f" ] && [ "${f##*/}" != revoro-deb-src.list ] && oneline+=("$f")
done
entries822= entries1=
[ ${#deb822[@]} -eq 0 ] || entries822=$(deb822_to_src "${deb822[@]}")
[ ${#oneline[@]} -eq 0 ] || entries1=$(oneline_to_src "${oneline[@]}")

if [ -z "$entries822" ] && [ -z "$entries1" ]; then
  echo "deb-src: no apt source for $codename under $apt_dir to make a deb-src entry from" >&2
  exit 1
fi
mkdir -p "$apt_dir/sources.list.d"
if [ -n "$entries822" ]; then
  echo "deb-src: writing $apt_dir/sources.list.d/revoro-deb-src.sources"
  printf '%s\n' "$entries822" > "$apt_dir/sources.list.d/revoro-deb-src.sources"
fi
if [ -n "$entries1" ]; then
  echo "deb-src: writing $apt_dir/sources.list.d/revoro-deb-src.list"
  printf '%s\n' "$entries1" > "$apt_dir/sources.list.d/revoro-deb-src.list"
fi
