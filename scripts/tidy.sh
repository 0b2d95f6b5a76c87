#!/usr/bin/env bash
# Run clang-tidy with the checks in .clang-tidy over the program's sources.
#
#   bash scripts/tidy.sh                      # every source file under src/
#   bash scripts/tidy.sh src/media/capture    # only files whose path matches
#
# It reads the compile commands of BUILD_DIR (default: build/), which it
# configures and builds first as scripts/bootstrap.sh does (the sources need
# the headers Qt's tools generate). JOBS sets the parallel clang-tidy runs
# (default: the number of processors). Any finding fails the run.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
JOBS="${JOBS:-$(nproc)}"

JOBS="$JOBS" bash "$ROOT/scripts/bootstrap.sh"

filter="$ROOT/src/"
if [ $# -gt 0 ]; then
    filter="$(cd "$ROOT" && realpath -m "$1")"
fi
# The unity build's database names its batches, not the sources.
python3 "$ROOT/scripts/compile-commands-per-source.py" "$BUILD_DIR" "$BUILD_DIR/tidy-db"
# (Qt's generated files lie in the build folder, outside the filter.) This
# run-clang-tidy has no -warnings-as-errors: a finding is found in its output.
log="$BUILD_DIR/tidy.log"
run-clang-tidy -quiet -p "$BUILD_DIR/tidy-db" -j "$JOBS" -extra-arg=-Wno-unknown-warning-option "^${filter}" 2>&1 |
    tee "$log"
if sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -qE '^/.*:[0-9]+:[0-9]+: (warning|error): '; then
    echo "tidy: findings above (also in $log)" >&2
    exit 1
fi
