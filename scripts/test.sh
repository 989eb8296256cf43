#!/usr/bin/env bash
# Builds RevOro with its tests and runs every suite under CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh -DREVORO_BUILD_TESTS=ON -DREVORO_WERROR=ON
jobs=$(nproc 2>/dev/null || echo 2)
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 300
