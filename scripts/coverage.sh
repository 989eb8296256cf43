#!/usr/bin/env bash
# The line and branch coverage of the library's sources that the fuzz
# targets' corpora reach together: each target, built with clang's
# source-based coverage, replays its committed seeds and, where
# scripts/fuzz.sh has run, the corpus that run grew; the profiles are merged
# and reported per file and in total.
# Usage: scripts/coverage.sh
# Environment: COVERAGE_BUILD (default build-coverage in the repository),
# FUZZ_OUT (the work corpora of scripts/fuzz.sh, default
# build-fuzz/fuzz-out), FUZZ_TARGETS (default all five).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${COVERAGE_BUILD:-$root/build-coverage}
work=${FUZZ_OUT:-$root/build-fuzz/fuzz-out}/corpus
targets=${FUZZ_TARGETS:-peer_stream caller endpoint reg_file trace_line}
jobs=$(nproc 2>/dev/null || echo 2)

# clang with libFuzzer's runtime, llvm-profdata and llvm-cov.
scripts/setup.sh clang llvm libclang-rt-14-dev

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREVORO_BUILD_FUZZ=ON \
  -DREVORO_FUZZ_COVERAGE=ON -DREVORO_BUILD_TESTS=OFF -DREVORO_BUILD_TOOLS=OFF -DREVORO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target revoro_fuzz >/dev/null

profiles=$build/profiles
rm -rf "$profiles"
mkdir -p "$profiles"
# The targets' private files go to a directory of their own, cleared after.
export TMPDIR=$build/tmp
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"
objects=()
for target in $targets; do
  binary=$build/fuzz/fuzz_$target
  corpora=("$root/fuzz/corpus/$target")
  [ -d "$work/$target" ] && corpora+=("$work/$target")
  inputs=$(find "${corpora[@]}" -type f | wc -l)
  # -runs=0: replay the corpora and stop.
  LLVM_PROFILE_FILE="$profiles/$target-%p.profraw" "$binary" -runs=0 -timeout=30 "${corpora[@]}" \
    >"$profiles/$target.log" 2>&1 || {
    echo "coverage: $target failed on its corpus; see $profiles/$target.log" >&2
    exit 1
  }
  echo "coverage: $target replayed $inputs inputs (${corpora[*]#$root/})"
  objects+=(-object "$binary")
done
rm -rf "$TMPDIR"

llvm-profdata merge -sparse "$profiles"/*.profraw -o "$profiles/merged.profdata"
# The library's own sources: not the targets, the simulated device's TLS
# identity or the system's headers.
llvm-cov report "${objects[@]:1}" -instr-profile="$profiles/merged.profdata" \
  -ignore-filename-regex='(^/usr/|/fuzz/|/tools/)' | tee "$profiles/report.txt"
echo "coverage: per-line detail with"
echo "  llvm-cov show ${objects[*]:1} -instr-profile=$profiles/merged.profdata -show-branches=count <file>"
