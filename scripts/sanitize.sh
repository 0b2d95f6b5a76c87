#!/usr/bin/env bash
# Build Pelmarot with sanitizers into a build folder of their own and run the
# test suite on the headless desktop. Too slow for CI: run it by hand before a
# change to threads, memory ownership or the program's start and end lands.
#
#   bash scripts/sanitize.sh                 # AddressSanitizer + UBSan, everything
#   bash scripts/sanitize.sh -R Playlist     # arguments go to ctest
#   bash scripts/sanitize.sh tsan            # ThreadSanitizer, everything
#   bash scripts/sanitize.sh tsan -R Export  # ThreadSanitizer, chosen tests
#
# The first mode (asan, the default) builds with AddressSanitizer (and its
# LeakSanitizer) + UndefinedBehaviorSanitizer into build-asan/; findings in
# system libraries only (GLib, PulseAudio inside GStreamer's device monitor,
# the OpenGL context Qt makes, fontconfig, QtDBus's placeholder meta types,
# the objects Qt's Wayland platform binds at start, the pointer devices
# Qt's X11 platform makes again under XWayland) are suppressed by scripts/sanitize.supp. The second (tsan) builds with ThreadSanitizer into
# build-tsan/; races inside system libraries only are suppressed by
# scripts/tsan.supp. ThreadSanitizer maps its shadow memory at fixed places
# that a kernel placing mappings with more than 28 random bits
# (vm.mmap_rnd_bits) may have taken: then the tests run with address space
# randomisation turned off for them (setarch -R).
#
# BUILD_DIR overrides the build folder; JOBS the parallel build and test jobs
# (default: the number of processors); TARGETS (e.g. "pm_platform_tests
# pm_local_backend_tests pm_backend_client_tests") builds those only, and only
# their tests run: a quicker look at the tests of the threads. The exit status
# is non-zero when a test fails or when any process of the run (a test, or a
# program or backend a test started) wrote a sanitizer report; the reports are
# printed at the end and kept in $BUILD_DIR/sanitizer-reports/.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
MODE=asan
case "${1:-}" in
asan | tsan)
    MODE="$1"
    shift
    ;;
esac
export BUILD_DIR="${BUILD_DIR:-$ROOT/build-$MODE}"
export JOBS="${JOBS:-$(nproc)}"

bash "$ROOT/scripts/bootstrap.sh" deps
launcher=()
if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if [ "$MODE" = tsan ]; then
    sanitizer=(-DPELMAROT_TSAN=ON -DPELMAROT_SANITIZE=OFF)
else
    sanitizer=(-DPELMAROT_SANITIZE=ON -DPELMAROT_TSAN=OFF)
fi
# -O1 and line tables only: the reports' stacks need no more, and the build
# and the run are much quicker than at -O2 with full debug information.
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    "${sanitizer[@]}" -DPELMAROT_BUILD_BENCH=OFF "${launcher[@]}"
if [ -n "${TARGETS:-}" ]; then
    # Only these programs (with what they start); ctest lists a program not
    # built as one test named <program>_NOT_BUILT, which is left out.
    read -ra targets <<<"$TARGETS"
    cmake --build "$BUILD_DIR" -j"$JOBS" --target "${targets[@]}"
    export PM_TEST_BUILD=0
    set -- -E '_NOT_BUILT$' "$@"
else
    cmake --build "$BUILD_DIR" -j"$JOBS"
fi

# The sanitizers name a report's frames from the libraries loaded when it is
# written (LeakSanitizer's when the process ends): a plugin unloaded before
# then (dlclose) leaves frames that no suppression can match and no one can
# read. In this run nothing is unloaded.
cc -shared -fPIC -o "$BUILD_DIR/keep-loaded.so" -x c - <<'EOF'
int dlclose(void* handle) {
    (void)handle;
    return 0;
}
EOF
export LD_PRELOAD="$BUILD_DIR/keep-loaded.so${LD_PRELOAD:+:$LD_PRELOAD}"

REPORTS="$BUILD_DIR/sanitizer-reports"
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
# Processes of another user write their reports here too: run as root, the
# Wayland test desktop (scripts/wayland-desktop-run.sh) runs its program as
# nobody, and a sanitizer that cannot open its report file ends the process.
chmod 1777 "$REPORTS"
run=()
if [ "$MODE" = tsan ]; then
    # Every report goes to a file of its own process (tsan.<program>.<pid>),
    # as in the other mode; a process that wrote one ends with status 66, and
    # its test fails. All of a process's races are reported, not only its first.
    # second_deadlock_stack: a lock-order report names where both locks
    # were taken.
    export TSAN_OPTIONS="log_path=$REPORTS/tsan:log_exe_name=1:suppressions=$ROOT/scripts/tsan.supp:print_suppressions=0:halt_on_error=0:exitcode=66:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
    # The tests' waits for something to happen are five times as long.
    export PM_TEST_WAIT_SCALE="${PM_TEST_WAIT_SCALE:-5}"
    bits="$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)"
    if [ "$bits" -gt 28 ]; then
        echo "sanitize: vm.mmap_rnd_bits is $bits; running the tests without address space randomisation" >&2
        run=(setarch "$(uname -m)" -R)
    fi
else
    SUPP="$ROOT/scripts/sanitize.supp"
    # Every ASan and LSan report goes to a file of its own process
    # (asan.<program>.<pid>), so that a finding in a program a test started
    # counts as well as one in the test itself; the process ends with an error
    # status, and its test fails.
    # UBSan stops the process at its first finding; beside ASan (GCC's runtimes)
    # it writes to standard error only, so its reports are looked for in the
    # test output as well.
    # Options the caller sets in these variables come last and win. (No
    # strict_string_checks: it reads a bounded strndup as far as a NUL, and
    # libxkbcommon-x11 copies its keymap names so, at every xcb start.)
    export ASAN_OPTIONS="log_path=$REPORTS/asan:log_exe_name=1:verify_asan_link_order=0:detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0:check_initialization_order=1:halt_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
    export LSAN_OPTIONS="suppressions=$SUPP:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
fi

set +e
"${run[@]}" bash "$ROOT/scripts/test.sh" "$@" 2>&1 | tee "$REPORTS/test-output.log"
status=${PIPESTATUS[0]}
set -e

shopt -s nullglob
reports=("$REPORTS"/asan.* "$REPORTS"/tsan.*)
if [ ${#reports[@]} -gt 0 ]; then
    for r in "${reports[@]}"; do
        echo "==== $r"
        cat "$r"
    done
    if [ "$MODE" = tsan ]; then
        echo "sanitize: ThreadSanitizer reports from ${#reports[@]} process(es) in $REPORTS" \
            "($(cat "${reports[@]}" | grep -c '^WARNING: ThreadSanitizer') warning(s))" >&2
    else
        echo "sanitize: ${#reports[@]} AddressSanitizer/LeakSanitizer report(s) in $REPORTS" >&2
        # Allocation stacks are recorded through frame pointers, which the
        # system's libraries do not keep (scripts/sanitize.supp).
        echo "sanitize: a stack that ends in a system library goes on with" \
            "ASAN_OPTIONS=fast_unwind_on_malloc=0 (much slower; choose the test with -R)" >&2
    fi
    [ $status -eq 0 ] && status=1
fi
ub=$(grep -c "runtime error:" "$REPORTS/test-output.log" || true)
if [ "$ub" -gt 0 ]; then
    echo "sanitize: $ub UndefinedBehaviorSanitizer report(s) in the test output ($REPORTS/test-output.log)" >&2
    [ $status -eq 0 ] && status=1
fi
if [ $status -eq 0 ]; then
    echo "sanitize ($MODE): all tests passed, no sanitizer report" >&2
else
    echo "sanitize ($MODE): FAILED (status $status)" >&2
fi
exit $status
