#!/usr/bin/env bash
# Build Pelmarot with AddressSanitizer + UndefinedBehaviorSanitizer into its
# own build folder and run the whole test suite on the headless desktop.
#
#   bash scripts/sanitize.sh                # everything
#   bash scripts/sanitize.sh -R Playlist    # arguments go to ctest
#
# BUILD_DIR overrides the build folder (default: build-asan/ in the
# repository); JOBS the parallel compile jobs (default 4). Findings in system
# libraries only (GLib, PulseAudio inside GStreamer's device monitor, the
# OpenGL context Qt makes) are suppressed by scripts/sanitize.supp.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export BUILD_DIR="${BUILD_DIR:-$ROOT/build-asan}"
JOBS="${JOBS:-4}"

bash "$ROOT/scripts/bootstrap.sh" deps
launcher=()
if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPELMAROT_SANITIZE=ON -DPELMAROT_BUILD_BENCH=OFF "${launcher[@]}"
cmake --build "$BUILD_DIR" -j"$JOBS"

SUPP="$ROOT/scripts/sanitize.supp"
# Every report fails its test: ASan and LSan end the process with an error
# status, UBSan stops at its first finding.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=0:check_initialization_order=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$SUPP:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

exec bash "$ROOT/scripts/test.sh" "$@"
