#!/usr/bin/env bash
# Build Pelmarot and run all its tests on a private headless desktop.
#
#   bash scripts/test.sh                # everything
#   bash scripts/test.sh -L desktop     # only tests that need the desktop
#   bash scripts/test.sh -LE desktop    # only the pure logic tests
#
# Extra arguments go to ctest (one run of the chosen tests); without them the
# logic tests run beside the desktop tests, at a lower priority. BUILD_DIR,
# PM_DESKTOP_DIR and JOBS (parallel build and test jobs; the number of
# processors by default) are honoured. A new
# build folder is configured without debug information (it compiles and links
# in a fraction of the time, at the users' optimisation);
# PELMAROT_DEBUG_INFO=ON keeps it (see scripts/bootstrap.sh). Before the
# tests, the changed lines are checked against .clang-format and the changed
# sources with clang-tidy (scripts/check-changed.sh; for a run of chosen
# tests only with PM_CHECK_CHANGES=1). After the whole suite, the program's
# start-and-exit desktop tests run once more in the sanitizer build
# (scripts/sanitize.sh, build-asan/, only the program and those tests built),
# so that a leak or a use after free at the program's end fails the run;
# PM_SANITIZE_DESKTOP=0 leaves that stage out. At the end, also when
# something failed, it prints how long each stage took.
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
    # The logic tests' run beside the desktop tests ends with the script.
    if [ -n "${logic_pid:-}" ] && kill -0 "$logic_pid" 2>/dev/null; then
        kill -TERM "$logic_pid" 2>/dev/null || true
        wait "$logic_pid" 2>/dev/null || true
    fi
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
# The changed lines against .clang-format, before anything is built
# (scripts/check-changed.sh says which change it checks). A failed check
# fails the run at the end; the tests still run. A run of chosen tests (with
# arguments) checks only with PM_CHECK_CHANGES=1.
FAILED_CHECKS=()
CHECK_CHANGES="${PM_CHECK_CHANGES:-$([ $# -eq 0 ] && echo 1 || echo 0)}"
if [ "$CHECK_CHANGES" = 1 ]; then
    CURRENT_STAGE=format
    bash "$ROOT/scripts/check-changed.sh" format || FAILED_CHECKS+=(format)
    stage_done format
fi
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
# clang-tidy on the changed .cpp files, with the build's compile commands.
if [ "$CHECK_CHANGES" = 1 ]; then
    CURRENT_STAGE=tidy
    JOBS="${JOBS:-$(nproc)}" bash "$ROOT/scripts/check-changed.sh" tidy || FAILED_CHECKS+=(tidy)
    stage_done tidy
fi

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
JOBS="${JOBS:-$(nproc)}"
# --no-tests=error: a build that registers no tests (or a label that matches
# none) must not pass silently. A desktop test that records or plays in real
# time can miss its moment on a machine busy with other work: a failed test
# runs once more, as a guard only. Its first failure stays in the output, and
# the tests that needed the second run are named at the end: each is a fault
# to mend.
CTEST=(ctest --output-on-failure --no-tests=error --repeat until-pass:2 -j"$JOBS")
set +e
if [ $# -gt 0 ]; then
    # Chosen tests: one run, as asked.
    "${CTEST[@]}" "$@" 2>&1 | tee "$BUILD_DIR/ctest.log"
    status=${PIPESTATUS[0]}
    logs=("$BUILD_DIR/ctest.log")
else
    # The whole suite. The desktop tests take turns on the shared screen and
    # mostly wait for it (a program starting, a recording of some seconds, a
    # movie playing in real time), so the logic tests run beside them rather
    # than after them, at the lowest priority: a desktop test that records or
    # plays in real time still gets the processors whenever it needs them, and
    # the logic tests take what it leaves. Their output follows the desktop
    # tests' once both have ended.
    # Each test program lists its tests when ctest first reads the test
    # files, and writes the list beside it. Two ctest runs reading at once
    # would both write those lists, and one can read a list the other is
    # half-way through writing: list them once here, before both start.
    if ! ctest -N >"$BUILD_DIR/ctest-list.log" 2>&1 || grep -q "CMake Error" "$BUILD_DIR/ctest-list.log"; then
        cat "$BUILD_DIR/ctest-list.log"
        exit 1
    fi
    echo "The logic tests run beside the desktop tests; their output is in $BUILD_DIR/ctest-logic.log and follows below."
    nice -n 19 "${CTEST[@]}" -LE desktop >"$BUILD_DIR/ctest-logic.log" 2>&1 &
    logic_pid=$!
    "${CTEST[@]}" -L desktop 2>&1 | tee "$BUILD_DIR/ctest.log"
    status=${PIPESTATUS[0]}
    wait "$logic_pid"
    logic_status=$?
    logic_pid=
    echo "---- logic tests ----"
    cat "$BUILD_DIR/ctest-logic.log"
    [ "$status" -ne 0 ] || status=$logic_status
    logs=("$BUILD_DIR/ctest.log" "$BUILD_DIR/ctest-logic.log")
fi
set -e
SANITIZED_FAILED=0
if [ $# -eq 0 ] && [ "${PM_SANITIZE_DESKTOP:-1}" != 0 ]; then
    stage_done tests
    CURRENT_STAGE=sanitize
    # Its own desktop and build folder: this run's desktop ends first, and
    # what its env file set (the display, the buses) is not passed on.
    desktop_vars="$(sed -n 's/^export \([A-Za-z_][A-Za-z0-9_]*\)=.*/\1/p' "$PM_DESKTOP_DIR/env" 2>/dev/null || true)"
    bash "$DESKTOP" stop || true
    desktop_started=0
    if ! (
        # shellcheck disable=SC2086
        unset $desktop_vars PM_DESKTOP_DIR BUILD_DIR PM_TEST_DESKTOP
        JOBS="$JOBS" TARGETS="pelmarot pm_app_desktop_tests" \
            bash "$ROOT/scripts/sanitize.sh" -R '^(PelmarotDesktopTest|SecondCopyDesktopTest)\.'
    ); then
        SANITIZED_FAILED=1
        [ "$status" -ne 0 ] || status=1
    fi
fi
passed_later=()
for log in "${logs[@]}"; do
    retried="$(grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*(\*\*\*Failed|\*\*\*Timeout|\*\*\*Exception|Subprocess aborted|Child aborted)' "$log" |
        sed -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .*/\1/' | sort -u || true)"
    [ -n "$retried" ] || continue
    while read -r name; do
        if grep -qE "Test +#[0-9]+: $(printf '%s' "$name" | sed 's/[][\.*^$+?(){}|]/\\&/g') \.+ +Passed" "$log"; then
            passed_later+=("$name")
        fi
    done <<<"$retried"
done
# The names of the tests that failed, at the very end of the output: a log
# read from its tail (the desktop tests' summary is far above the logic
# tests' output) still says what went wrong.
for log in "${logs[@]}"; do
    if grep -q '^The following tests FAILED:' "$log"; then
        echo "Failed in $(basename "$log" .log):"
        sed -n '/^The following tests FAILED:/,/^[^[:space:]]/{/^[[:space:]]/p}' "$log"
    fi
done
if [ ${#passed_later[@]} -gt 0 ]; then
    echo "Passed only on the second run (a fault to mend): ${passed_later[*]}"
fi
if [ "$SANITIZED_FAILED" = 1 ]; then
    echo "The program's start-and-exit tests failed in the sanitizer build, or wrote a sanitizer report (see build-asan/sanitizer-reports/)"
fi
if [ ${#FAILED_CHECKS[@]} -gt 0 ]; then
    echo "Failed checks of the change: ${FAILED_CHECKS[*]} (see their output above)"
    [ "$status" -ne 0 ] || status=1
fi
exit $status
