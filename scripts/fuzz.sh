#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for a
# bounded time from its committed seed corpus, printing executions and
# coverage. Any crash, leak, sanitizer report, failed check or hang of one
# input beyond FUZZ_INPUT_TIMEOUT seconds fails the run, and the input that
# did it is kept in the artifacts directory; replay it with
#   <build>/fuzz/<target> <artifact>
# Usage: scripts/fuzz.sh [seconds per target, default 60]
# Environment: FUZZ_BUILD (default build-fuzz in the repository),
# FUZZ_TARGETS (default all six), FUZZ_OUT (work corpora and artifacts,
# default <build>/fuzz-out), FUZZ_INPUT_TIMEOUT (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
build=${FUZZ_BUILD:-$root/build-fuzz}
out=${FUZZ_OUT:-$build/fuzz-out}
targets=${FUZZ_TARGETS:-peer_stream caller endpoint reg_file trace_line trace_log}
input_timeout=${FUZZ_INPUT_TIMEOUT:-10}
jobs=$(nproc 2>/dev/null || echo 2)

# clang with its libFuzzer runtime, on top of what every build needs.
have_libfuzzer() {
  command -v clang++ >/dev/null &&
    echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
      clang++ -x c++ -fsanitize=fuzzer,address,undefined - -o /dev/null 2>/dev/null
}
if ! have_libfuzzer; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "fuzz: installing clang and libclang-rt-14-dev"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends clang libclang-rt-14-dev >/dev/null
  else
    echo "fuzz: clang with libFuzzer missing; install it with:" >&2
    echo "  sudo apt-get install -y clang libclang-rt-14-dev" >&2
    exit 1
  fi
fi
scripts/setup.sh

start=$(date +%s)
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREVORO_BUILD_FUZZ=ON \
  -DREVORO_BUILD_TESTS=OFF -DREVORO_BUILD_TOOLS=OFF -DREVORO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target revoro_fuzz
echo "fuzz: build took $(( $(date +%s) - start )) s"

# Leaks are checked per input; a report ends the run at once.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

failed=()
for target in $targets; do
  seeds=$root/fuzz/corpus/$target
  work=$out/corpus/$target
  artifacts=$out/artifacts/$target
  # The targets' private files (registry switch, trace) go here, not /tmp.
  export TMPDIR=$out/tmp
  rm -rf "$TMPDIR"
  mkdir -p "$work" "$artifacts" "$TMPDIR"
  log=$out/$target.log
  start=$(date +%s)
  # New inputs go to the work corpus; the committed seeds stay as they are.
  if "$build/fuzz/fuzz_$target" "$work" "$seeds" -max_total_time="$seconds" -timeout="$input_timeout" \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" >"$log" 2>&1; then
    status=ok
  else
    status=FAILED
    failed+=("$target")
  fi
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  echo "fuzz: $target $status in $(( $(date +%s) - start )) s: ${execs:-?} executions (${rate:-?}/s); ${done_line:-no final line}"
  if [ "$status" = FAILED ]; then
    grep -E 'ERROR|SUMMARY|fuzz check failed|Test unit written' "$log" | head -20 >&2 || true
    echo "fuzz: full log in $log" >&2
  fi
done

rm -rf "$out/tmp"

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: FAILED: ${failed[*]}" >&2
  exit 1
fi
