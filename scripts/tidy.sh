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
# (Qt's generated files lie in the build folder, outside the filter.)
run-clang-tidy -quiet -p "$BUILD_DIR" -j "$JOBS" -extra-arg=-Wno-unknown-warning-option "^${filter}"
