#!/usr/bin/env bash
# Runs the whole Linux suite many times, several copies at once, on a loaded
# machine, to show that no test depends on how it is scheduled. Every run of
# every copy must pass; the failures are listed at the end with the log of
# each.
# Usage: scripts/stress.sh [rounds, default 20] [copies, default 8]
# Environment: STRESS_BUILD (default build), STRESS_JOBS (ctest -j of each
# copy, default 8), STRESS_HOGS (busy loops beside the copies, default 2),
# STRESS_FILTER (a ctest -R pattern, default every test), STRESS_OUT (logs,
# default <build>/stress).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
rounds=${1:-20}
copies=${2:-8}
build=${STRESS_BUILD:-$root/build}
jobs=${STRESS_JOBS:-8}
hogs=${STRESS_HOGS:-2}
filter=${STRESS_FILTER:-}
out=${STRESS_OUT:-$build/stress}

if [ "$build" = "$root/build" ]; then
  scripts/build.sh -DREVORO_BUILD_TESTS=ON
fi
rm -rf "$out"
mkdir -p "$out"

# Busy loops that take CPU from the suites for as long as they run.
hog_pids=()
stop_hogs() {
  for pid in "${hog_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${hog_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_hogs EXIT
for _ in $(seq 1 "$hogs"); do
  (while :; do :; done) &
  hog_pids+=($!)
done

# Each copy runs from a directory of its own, so that the copies' ctest logs
# (Testing/) do not mix; the tests themselves are the build's.
run_copy() {
  local copy=$1 dir=$out/copy-$1 round
  mkdir -p "$dir"
  printf 'subdirs("%s")\n' "$build" >"$dir/CTestTestfile.cmake"
  for round in $(seq 1 "$rounds"); do
    if ! (cd "$dir" && ctest -j"$jobs" --timeout 300 --output-on-failure ${filter:+-R "$filter"}) \
        >"$dir/round-$round.log" 2>&1; then
      echo "copy $copy round $round" >>"$out/failures"
    fi
  done
}

start=$(date +%s)
copy_pids=()
for copy in $(seq 1 "$copies"); do
  run_copy "$copy" &
  copy_pids+=($!)
done
for pid in "${copy_pids[@]}"; do wait "$pid"; done
stop_hogs
trap - EXIT

runs=$((rounds * copies))
echo "stress: $runs suite runs ($copies copies x $rounds rounds, ctest -j$jobs, $hogs busy loops) in $(( $(date +%s) - start )) s"
if [ -s "$out/failures" ]; then
  echo "stress: $(wc -l <"$out/failures") of $runs runs failed:" >&2
  while read -r _ copy _ round; do
    log=$out/copy-$copy/round-$round.log
    echo "  $log:" >&2
    grep -E '\(Failed\)|\(Timeout\)|\(SEGFAULT\)|\(Subprocess aborted\)|\*\*\*Exception' "$log" | sed 's/^/    /' >&2 || true
  done <"$out/failures"
  exit 1
fi
echo "stress: no failure"
