#!/usr/bin/env bash
# Builds the test suites under the sanitizers and runs them; any sanitizer
# report fails the run.
#   1. AddressSanitizer + UndefinedBehaviorSanitizer: every suite.
#   2. ThreadSanitizer: the suites about threads (TSAN_TESTS, a ctest -R
#      pattern over the test names).
# Usage: scripts/sanitize.sh [asan|tsan|all]   (default all)
# Environment: ASAN_BUILD, TSAN_BUILD (build directories, default
# build-asan and build-tsan in the repository), TSAN_TESTS, JOBS.
#
# OpenSSL is not built with ThreadSanitizer. The thread suites run clean
# without suppressions today; should a report ever come from inside
# libcrypto/libssl, put "race:libcrypto.so" / "race:libssl.so" lines (those
# libraries only) into scripts/tsan.supp and it is used.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
what=${1:-all}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
asan_build=${ASAN_BUILD:-$root/build-asan}
tsan_build=${TSAN_BUILD:-$root/build-tsan}
tsan_tests=${TSAN_TESTS:-Thread|Concurr|Soak}

scripts/setup.sh

# Configures and builds one sanitizer build of the library, tools and tests.
build() {
  local dir=$1 sanitizers=$2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREVORO_SANITIZE="$sanitizers" \
    -DREVORO_BUILD_TESTS=ON -DREVORO_BUILD_BENCH=OFF -DREVORO_WERROR=ON >/dev/null
  cmake --build "$dir" -j"$jobs"
}

elapsed() { echo "$(( $(date +%s) - $1 )) s"; }
failed=()

if [ "$what" = all ] || [ "$what" = asan ]; then
  start=$(date +%s)
  build "$asan_build" address,undefined
  echo "sanitize: asan build took $(elapsed "$start")"
  start=$(date +%s)
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir "$asan_build" --output-on-failure -j"$jobs" --timeout 300 || failed+=(asan)
  echo "sanitize: asan tests took $(elapsed "$start")"
fi

if [ "$what" = all ] || [ "$what" = tsan ]; then
  start=$(date +%s)
  build "$tsan_build" thread
  echo "sanitize: tsan build took $(elapsed "$start")"
  start=$(date +%s)
  # --no-tests=error: a pattern that matches nothing must not pass quietly.
  tsan_options=halt_on_error=1:second_deadlock_stack=1
  [ -f scripts/tsan.supp ] && tsan_options+=:suppressions=$root/scripts/tsan.supp
  TSAN_OPTIONS=$tsan_options \
    ctest --test-dir "$tsan_build" --output-on-failure -j"$jobs" --timeout 300 -R "$tsan_tests" --no-tests=error ||
    failed+=(tsan)
  echo "sanitize: tsan tests took $(elapsed "$start")"
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "sanitize: FAILED: ${failed[*]}" >&2
  exit 1
fi
