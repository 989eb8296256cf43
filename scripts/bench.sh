#!/usr/bin/env bash
# Builds the benchmark in Release into build-bench/ and runs it, then draws
# the throughput plot from its CSV: bench/throughput.png after a full run,
# build-bench/throughput.png after a partial one. Arguments go to
# revoro-bench (--quick for a smoke run; --help for the rest). BUILD_DIR
# overrides the build directory. The run is pinned with taskset to the
# cores in BENCH_CPUS (default 0,1: two cores keep the pairs' figures
# steady on a shared machine); BENCH_CPUS=all leaves it unpinned.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(realpath -m "${BUILD_DIR:-build-bench}")

scripts/setup.sh

# gnuplot draws the plot; without it the figures are still printed.
plot=1
if ! command -v gnuplot >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "bench: installing gnuplot-nox"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends gnuplot-nox >/dev/null
  else
    echo "bench: gnuplot is missing, so no plot; install it with:" >&2
    echo "  sudo apt-get install -y gnuplot-nox" >&2
    plot=0
  fi
fi

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DREVORO_BUILD_BENCH=ON -DREVORO_BUILD_TESTS=OFF \
  -DREVORO_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target revoro-bench

csv="$build/bench-throughput.csv"
rm -f "$csv"  # a run without the throughput section must not plot an old one
cpus=${BENCH_CPUS:-0,1}
pin=()
if [ "$cpus" != all ] && command -v taskset >/dev/null 2>&1; then pin=(taskset -c "$cpus"); fi
"${pin[@]}" "$build/revoro-bench" --csv "$csv" "$@" | tee "$build/bench-output.txt"

# Only a run with every throughput case at full size replaces the plot kept
# in the repository (--only without throughput writes no CSV, so no plot).
out="$root/bench/throughput.png"
for arg in "$@"; do
  case "$arg" in --quick|--filter|--rounds|--nodelay) out="$build/throughput.png" ;; esac
done
if [ "$plot" -eq 1 ] && [ -s "$csv" ]; then
  if gnuplot -e "csv='$csv'; out='$out'" bench/plot.gp; then
    echo "plot: $out"
  else
    echo "plot: not drawn (the run had none of the plain block-size cases)"
  fi
fi
