#!/usr/bin/env bash
# Builds RevOro and runs a whole scan against the built-in simulated device:
# a TLS connection on loopback, a generated test page written to scan.pgm.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh -DREVORO_BUILD_TESTS=OFF -DREVORO_BUILD_BENCH=OFF
exec build/revoro-scan --demo --output scan.pgm "$@"
