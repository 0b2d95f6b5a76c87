#!/usr/bin/env bash
# Build Pelmarot and run all its tests on a private headless desktop.
#
#   bash scripts/test.sh                # everything
#   bash scripts/test.sh -L desktop     # only tests that need the desktop
#   bash scripts/test.sh -LE desktop    # only the pure logic tests
#
# Extra arguments go to ctest. BUILD_DIR, PM_DESKTOP_DIR and JOBS (parallel build
# and test jobs; the number of processors by default) are honoured.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
export BUILD_DIR

bash "$ROOT/scripts/bootstrap.sh"

DESKTOP="$ROOT/scripts/test-desktop.sh"
# A desktop of this test run's own, beside its build.
export PM_DESKTOP_DIR="${PM_DESKTOP_DIR:-$BUILD_DIR/test-desktop}"
trap 'bash "$DESKTOP" stop || true' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
bash "$DESKTOP" start
eval "$(bash "$DESKTOP" env)"

# Tests pick their own Qt platform (xcb on the desktop, offscreen for widgets).
unset QT_QPA_PLATFORM
export PM_TEST_DESKTOP=1
# The programs the tests start never start a local backend on the user's
# port (8765); the end-to-end test of that turns it on for its own program.
export PELMAROT_NO_LOCAL_BACKEND=1

cd "$BUILD_DIR"
set +e
# --no-tests=error: a build that registers no tests (or a label that matches
# none) must not pass silently. A desktop test that records or plays in real
# time can miss its moment on a machine busy with other work: a failed test
# runs once more, and its first failure stays in the output to be looked at.
ctest --output-on-failure --no-tests=error --repeat until-pass:2 -j"${JOBS:-$(nproc)}" "$@"
status=$?
set -e
exit $status
