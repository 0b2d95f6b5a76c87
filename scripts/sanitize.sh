#!/usr/bin/env bash
# Build Pelmarot with AddressSanitizer + UndefinedBehaviorSanitizer into its
# own build folder and run the whole test suite on the headless desktop.
#
#   bash scripts/sanitize.sh                # everything
#   bash scripts/sanitize.sh -R Playlist    # arguments go to ctest
#
# BUILD_DIR overrides the build folder (default: build-asan/ in the
# repository); JOBS the parallel build and test jobs (default: the number of
# processors). Findings in system libraries only (GLib, PulseAudio inside
# GStreamer's device monitor, the OpenGL context Qt makes, fontconfig) are
# suppressed by scripts/sanitize.supp.
#
# The exit status is non-zero when a test fails or when any process of the
# run (a test, or a program or backend a test started) wrote a sanitizer
# report; the reports are printed at the end and kept in
# $BUILD_DIR/sanitizer-reports/.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export BUILD_DIR="${BUILD_DIR:-$ROOT/build-asan}"
export JOBS="${JOBS:-$(nproc)}"

bash "$ROOT/scripts/bootstrap.sh" deps
launcher=()
if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# -O1 and line tables only: the reports' stacks need no more, and the build
# and the run are much quicker than at -O2 with full debug information.
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DPELMAROT_SANITIZE=ON -DPELMAROT_BUILD_BENCH=OFF "${launcher[@]}"
cmake --build "$BUILD_DIR" -j"$JOBS"

# LeakSanitizer names a leak's frames from the libraries loaded when the
# process ends: a plugin unloaded before then (dlclose) leaves frames that no
# suppression can match and no one can read. In this run nothing is unloaded.
cc -shared -fPIC -o "$BUILD_DIR/keep-loaded.so" -x c - <<'EOF'
int dlclose(void* handle) {
    (void)handle;
    return 0;
}
EOF
export LD_PRELOAD="$BUILD_DIR/keep-loaded.so${LD_PRELOAD:+:$LD_PRELOAD}"

SUPP="$ROOT/scripts/sanitize.supp"
REPORTS="$BUILD_DIR/sanitizer-reports"
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
# Every ASan and LSan report goes to a file of its own process (asan.<pid>),
# so that a finding in a program a test started counts as well as one in the
# test itself; the process ends with an error status, and its test fails.
# UBSan stops the process at its first finding; beside ASan (GCC's runtimes)
# it writes to standard error only, so its reports are looked for in the
# test output as well.
# Options the caller sets in these variables come last and win. (No
# strict_string_checks: it reads a bounded strndup as far as a NUL, and
# libxkbcommon-x11 copies its keymap names so, at every xcb start.)
export ASAN_OPTIONS="log_path=$REPORTS/asan:verify_asan_link_order=0:detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0:check_initialization_order=1:halt_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$SUPP:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

set +e
bash "$ROOT/scripts/test.sh" "$@" 2>&1 | tee "$REPORTS/test-output.log"
status=${PIPESTATUS[0]}
set -e

shopt -s nullglob
reports=("$REPORTS"/asan.*)
if [ ${#reports[@]} -gt 0 ]; then
    for r in "${reports[@]}"; do
        echo "==== $r"
        cat "$r"
    done
    echo "sanitize: ${#reports[@]} AddressSanitizer/LeakSanitizer report(s) in $REPORTS" >&2
    [ $status -eq 0 ] && status=1
fi
ub=$(grep -c "runtime error:" "$REPORTS/test-output.log" || true)
if [ "$ub" -gt 0 ]; then
    echo "sanitize: $ub UndefinedBehaviorSanitizer report(s) in the test output ($REPORTS/test-output.log)" >&2
    [ $status -eq 0 ] && status=1
fi
if [ $status -eq 0 ]; then
    echo "sanitize: all tests passed, no sanitizer report" >&2
else
    echo "sanitize: FAILED (status $status)" >&2
fi
exit $status
