#!/usr/bin/env bash
# Builds RevOro with its tests and runs every suite under CTest. Prints one
# short line per test (within 100 columns) and the whole output of a test
# that fails. The build's own output goes to build/build.log and is shown
# only when the build fails.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
start=$SECONDS
echo "test: building into build/ (output in build/build.log)"
if ! scripts/build.sh -DREVORO_BUILD_TESTS=ON -DREVORO_WERROR=ON >build/build.log 2>&1; then
  # Everything but make's progress lines: the compiler's and the setup's words.
  grep -vE '^\[ *[0-9]+%\] (Building|Linking|Built target)' build/build.log || true
  echo "test: the build FAILED (the whole output is in build/build.log)"
  exit 1
fi
echo "test: built in $((SECONDS - start)) s; running the suites"

jobs=$(nproc 2>/dev/null || echo 2)
set +e
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 300 2>&1 | awk -v width=100 '
  # A long name keeps its start and its row: Suite.TestNa...Row
  function shorten(name, room) {
    if (length(name) <= room) return name
    return substr(name, 1, room - 33) "..." substr(name, length(name) - 29)
  }
  /^Internal ctest changing into directory/ || /^ *Start +[0-9]+: / { next }
  /^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: / {
    line = $0
    sub(/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: /, "", line)
    # NAME .......   Passed    0.08 sec; a parameterised NAME may carry a
    # "  # GetParam() = ..." note, which the row name already says.
    if (!match(line, / \.+/)) { print; next }
    name = substr(line, 1, RSTART - 1)
    status = substr(line, RSTART + RLENGTH)
    sub(/  # GetParam\(\).*$/, "", name)
    secs = $(NF - 1)
    sub(/ +[0-9.]+ sec$/, "", status)
    gsub(/\*+/, " ", status); gsub(/^ +| +$/, "", status)
    if (status == "Passed") printf "ok   %7s s  %s\n", secs, shorten(name, width - 17)
    else if (status == "Skipped") printf "skip %7s s  %s\n", secs, shorten(name, width - 17)
    else printf "FAIL %7s s  %s (%s)\n", secs, name, status
    fflush()
    next
  }
  { print; fflush() }'
rc=${PIPESTATUS[0]}
echo "test: $([ "$rc" -eq 0 ] && echo "all passed" || echo "FAILED") in $((SECONDS - start)) s"
exit "$rc"
