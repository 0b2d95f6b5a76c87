#!/usr/bin/env bash
# The command that a test desktop's script (scripts/wayland-desktop-run.sh,
# scripts/gnome-desktop-run.sh) runs on its desktop gets the sanitizers'
# options (where reports go, the suppressions) and the preload of a
# sanitizer run (scripts/sanitize.sh), and our own settings; run as root,
# where the desktop and the command run as nobody, nothing else of the
# caller's environment.
#   tests/scripts/desktop_env_test.sh SOURCE_DIR DESKTOP_SCRIPT
# Skipped (77) where the desktop's packages are missing.
set -uo pipefail

ROOT="$1"
DESKTOP="$2"
fail() { echo "FAIL: $*" >&2; exit 1; }

# A preload every process can take (the C library, loaded anyway).
export LD_PRELOAD=libc.so.6
export ASAN_OPTIONS="log_path=/tmp/pm-reports/asan:detect_leaks=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$ROOT/scripts/sanitize.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="log_path=/tmp/pm-reports/tsan:exitcode=66"
export PM_TEST_SETTING="ours"
export NOT_OURS_SETTING="the caller's"

out="$(bash "$ROOT/scripts/$DESKTOP" env)"
status=$?
[ $status -ne 77 ] || exit 77
[ $status -eq 0 ] || fail "the desktop ended with status $status"
for name in LD_PRELOAD ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS PM_TEST_SETTING; do
    got="$(grep -E "^$name=" <<<"$out" || true)"
    [ "$got" = "$name=${!name}" ] || fail "the command got '${got:-nothing}' for $name, not '$name=${!name}'"
done
if [ "$(id -u)" -eq 0 ]; then
    ! grep -q '^NOT_OURS_SETTING=' <<<"$out" || fail "run as root, the command got the caller's NOT_OURS_SETTING"
fi
echo "the command got the sanitizers' options, the preload and our own settings"
