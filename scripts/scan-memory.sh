#!/usr/bin/env bash
# Scans generated pages of growing size from revoro-devsim on loopback and
# prints revoro-scan's peak resident memory for each: the scan writes
# blocks as they arrive, so the peak should not grow with the page.
# Uses build/ (BUILD_DIR overrides it) and builds it when the tools are
# missing. Needs GNU time (/usr/bin/time, Debian package "time").
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${BUILD_DIR:-build}")
[ -x "$build/revoro-scan" ] && [ -x "$build/revoro-devsim" ] || scripts/build.sh >/dev/null
if [ ! -x /usr/bin/time ]; then
  echo "scan-memory: GNU time is missing; install it with: apt-get install -y time" >&2
  exit 1
fi
work=$(mktemp -d)
devsim_pid=
cleanup() {
  [ -z "$devsim_pid" ] || kill "$devsim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

printf '%-12s %12s %10s %14s\n' page bytes seconds "peak RSS KiB"
for page in 850x1100 1700x2200 5000x5000 10000x10000; do
  "$build/revoro-devsim" --once -q --test-page "$page" >"$work/devsim.out" 2>&1 &
  devsim_pid=$!
  endpoint=
  for _ in $(seq 100); do # up to 10 s for the endpoint line
    endpoint=$(grep -oE '127\.0\.0\.1:[0-9]+' "$work/devsim.out" | head -n1) && [ -n "$endpoint" ] && break
    sleep 0.1
  done
  [ -n "$endpoint" ] || { echo "scan-memory: no endpoint from revoro-devsim" >&2; exit 1; }
  start=$(date +%s.%N)
  timeout 300 /usr/bin/time -f '%M' -o "$work/rss" "$build/revoro-scan" -q -o "$work/page.pgm" "$endpoint"
  end=$(date +%s.%N)
  wait "$devsim_pid" || true
  devsim_pid=
  printf '%-12s %12d %10.2f %14d\n' "$page" "$(stat -c %s "$work/page.pgm")" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" \
    "$(tail -n1 "$work/rss")"
  rm -f "$work/page.pgm"
done
