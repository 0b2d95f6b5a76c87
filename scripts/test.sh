#!/usr/bin/env bash
# Build Pelmarot and run all its tests on a private headless desktop.
#
#   bash scripts/test.sh                # everything
#   bash scripts/test.sh -L desktop     # only tests that need the desktop
#   bash scripts/test.sh -LE desktop    # only the pure logic tests
#
# Extra arguments go to ctest. BUILD_DIR, PM_DESKTOP_DIR and JOBS (parallel build
# and test jobs; the number of processors by default) are honoured. A new
# build folder is configured without debug information (it compiles and links
# in a fraction of the time, at the users' optimisation);
# PELMAROT_DEBUG_INFO=ON keeps it (see scripts/bootstrap.sh). At the end,
# also when something failed, it prints how long each stage took.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
export BUILD_DIR
export PELMAROT_DEBUG_INFO="${PELMAROT_DEBUG_INFO:-OFF}"

# Stage times: "name seconds" lines, printed on exit.
STAGES=()
stage_start=$SECONDS
stage_done() {
    STAGES+=("$1 $((SECONDS - stage_start))")
    stage_start=$SECONDS
}
print_stages() {
    local line total=0
    [ ${#STAGES[@]} -eq 0 ] && return 0
    echo "Stage times (min:s):"
    for line in "${STAGES[@]}"; do
        set -- $line
        printf '  %-10s %3d:%02d\n' "$1" $(($2 / 60)) $(($2 % 60))
        total=$((total + $2))
    done
    printf '  %-10s %3d:%02d\n' total $((total / 60)) $((total % 60))
}

DESKTOP="$ROOT/scripts/test-desktop.sh"
desktop_started=0
on_exit() {
    local status=$?
    if [ "$desktop_started" = 1 ]; then
        bash "$DESKTOP" stop || true
    fi
    # A stage cut short (a failed build, failed tests) counts up to now.
    if [ -n "${CURRENT_STAGE:-}" ]; then
        stage_done "$CURRENT_STAGE"
    fi
    print_stages
    exit $status
}
trap on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

CURRENT_STAGE=packages
bash "$ROOT/scripts/bootstrap.sh" deps
stage_done packages
CURRENT_STAGE=configure
bash "$ROOT/scripts/bootstrap.sh" configure
stage_done configure
CURRENT_STAGE=build
# PM_TEST_BUILD=0: the caller built what it runs (scripts/sanitize.sh with
# chosen targets); tests whose programs were not built are not run.
if [ "${PM_TEST_BUILD:-1}" != 0 ]; then
    bash "$ROOT/scripts/bootstrap.sh" build
fi
stage_done build

CURRENT_STAGE=tests
# A desktop of this test run's own, beside its build.
export PM_DESKTOP_DIR="${PM_DESKTOP_DIR:-$BUILD_DIR/test-desktop}"
desktop_started=1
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
# runs once more, as a guard only. Its first failure stays in the output, and
# the tests that needed the second run are named at the end: each is a fault
# to mend.
ctest --output-on-failure --no-tests=error --repeat until-pass:2 -j"${JOBS:-$(nproc)}" "$@" 2>&1 | tee "$BUILD_DIR/ctest.log"
status=${PIPESTATUS[0]}
set -e
retried="$(grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*(\*\*\*Failed|\*\*\*Timeout|\*\*\*Exception|Subprocess aborted|Child aborted)' "$BUILD_DIR/ctest.log" |
    sed -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .*/\1/' | sort -u || true)"
if [ -n "$retried" ]; then
    passed_later=()
    while read -r name; do
        if grep -qE "Test +#[0-9]+: $(printf '%s' "$name" | sed 's/[][\.*^$+?(){}|]/\\&/g') \.+ +Passed" "$BUILD_DIR/ctest.log"; then
            passed_later+=("$name")
        fi
    done <<<"$retried"
    if [ ${#passed_later[@]} -gt 0 ]; then
        echo "Passed only on the second run (a fault to mend): ${passed_later[*]}"
    fi
fi
exit $status
