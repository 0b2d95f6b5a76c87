#!/usr/bin/env bash
# Fuzz the parsers of outside input with libFuzzer (clang, AddressSanitizer,
# UndefinedBehaviorSanitizer with float-to-integer overflow checks). Not part
# of the default build, of the tests or of CI.
#
#   bash scripts/fuzz.sh                    # every harness, 60 s each
#   bash scripts/fuzz.sh h264_fuzz 600      # one harness for 10 minutes
#   bash scripts/fuzz.sh all 600            # every harness, JOBS at a time
#   bash scripts/fuzz.sh list               # the harnesses
#
# The harnesses are the fuzz/*_fuzz.cpp files; each starts from its corpus
# of real inputs in fuzz/corpus/<harness>/. New inputs the run finds go to
# $BUILD_DIR/corpus/<harness>/ (the committed corpus is never changed), a
# failing input to $BUILD_DIR/findings/<harness>-crash-* (or -timeout-,
# -oom-), and each run's output to $BUILD_DIR/logs/<harness>.log. Replay a
# finding with `$BUILD_DIR/fuzz/<harness> <file>`.
#
# BUILD_DIR: the build folder (default build-fuzz/ in the repository); JOBS:
# harnesses run at once and build jobs (default 3); FUZZ_NO_BUILD=1 skips the
# build; FUZZ_TIMEOUT, FUZZ_RSS_MB and FUZZ_MALLOC_MB: the time (s) and memory
# (MiB) past which an input is a finding (10, 1536, 512). The exit status is
# non-zero when a harness found something.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-fuzz}"
JOBS="${JOBS:-3}"
WHAT="${1:-all}"
SECONDS_EACH="${2:-60}"

mapfile -t ALL < <(cd "$ROOT/fuzz" && ls ./*_fuzz.cpp | sed 's|^\./||; s|\.cpp$||')
if [[ "$WHAT" == list ]]; then
    printf '%s\n' "${ALL[@]}"
    exit 0
fi
if [[ "$WHAT" == all ]]; then
    HARNESSES=("${ALL[@]}")
else
    if [[ ! -f "$ROOT/fuzz/$WHAT.cpp" ]]; then
        echo "no harness $WHAT; one of: ${ALL[*]}" >&2
        exit 2
    fi
    HARNESSES=("$WHAT")
fi

if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
    launcher=()
    if command -v ccache >/dev/null 2>&1; then
        launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    fi
    CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
        -DPELMAROT_FUZZ=ON -DPELMAROT_BUILD_TESTS=OFF -DPELMAROT_BUILD_BENCH=OFF "${launcher[@]}"
fi
# FUZZ_NO_BUILD=1 runs the harnesses as they are built (while another build runs there).
if [[ -z "${FUZZ_NO_BUILD:-}" ]]; then
    ninja -C "$BUILD_DIR" -j"$JOBS" "${HARNESSES[@]}"
fi

# The harnesses write their scratch files below TMPDIR: a folder of this run,
# on a RAM disk when there is one, removed at the end (libFuzzer ends its
# process without running exit handlers).
scratch_root=/tmp
if [[ -d /dev/shm && -w /dev/shm ]]; then scratch_root=/dev/shm; fi
TMPDIR="$(mktemp -d "$scratch_root/pelmarot-fuzz-run-XXXXXX")"
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export QT_QPA_PLATFORM=offscreen
mkdir -p "$BUILD_DIR/findings" "$BUILD_DIR/logs"

# A harness's own limits, after the defaults (libFuzzer takes the last): the
# backend's requests cost milliseconds and a few MiB each, and each
# connection ends within its deadlines (about a second).
harness_limits() {
    case "$1" in
        backend_request_fuzz) echo "-timeout=8 -rss_limit_mb=1536" ;;
    esac
}

run_one() {
    local h="$1"
    mkdir -p "$BUILD_DIR/corpus/$h"
    local seeds=()
    [[ -d "$ROOT/fuzz/corpus/$h" ]] && seeds=("$ROOT/fuzz/corpus/$h")
    # A blow-up is a finding like a crash: an input that takes longer than
    # FUZZ_TIMEOUT seconds (a hang, or work out of all proportion to the
    # input), a process past FUZZ_RSS_MB, or one allocation past
    # FUZZ_MALLOC_MB (the program's own limits are far below: 256 MiB for a
    # block of FFmpeg's, 127 MiB for a decoded picture). A harness's own
    # limits (harness_limits) come last and win.
    # shellcheck disable=SC2046
    "$BUILD_DIR/fuzz/$h" -max_total_time="$SECONDS_EACH" -timeout="${FUZZ_TIMEOUT:-10}" \
        -rss_limit_mb="${FUZZ_RSS_MB:-1536}" -malloc_limit_mb="${FUZZ_MALLOC_MB:-512}" $(harness_limits "$h") -print_final_stats=1 \
        -artifact_prefix="$BUILD_DIR/findings/$h-" "$BUILD_DIR/corpus/$h" "${seeds[@]}" >"$BUILD_DIR/logs/$h.log" 2>&1
}

status=0
pids=()
names=()
for h in "${HARNESSES[@]}"; do
    while (( $(jobs -rp | wc -l) >= JOBS )); do sleep 1; done
    run_one "$h" &
    pids+=($!)
    names+=("$h")
done
for i in "${!pids[@]}"; do
    h="${names[$i]}"
    if wait "${pids[$i]}"; then result=ok; else result=FOUND; status=1; fi
    # The last coverage line and the final counts.
    summary="$(grep -E '^#[0-9]+' "$BUILD_DIR/logs/$h.log" | tail -1 || true)"
    execs="$(grep -E '^stat::number_of_executed_units' "$BUILD_DIR/logs/$h.log" | awk '{print $2}' || true)"
    printf '%-20s %-6s execs=%s  %s\n' "$h" "$result" "${execs:-?}" "$summary"
done
if (( status != 0 )); then
    echo "findings: $BUILD_DIR/findings/ (logs in $BUILD_DIR/logs/)" >&2
fi
exit $status
