#!/usr/bin/env bash
# The Debian package, as a user gets it: made by CPack from the build,
# checked by lintian (no error, no warning beyond the package's own
# overrides), then installed on this machine with dpkg (apt-get -f install
# only when a dependency is missing), its files and the programs' hardening
# (hardening-check) checked, the installed program asked for --version and
# --help, started, handed a pelmarot: URL by xdg-open through the installed
# launcher entry and ended with SIGTERM (the program itself, which must be
# gone, with nothing of it left running); finally removed, leaving nothing
# behind.
#   tests/package/package_test.sh BUILD_DIR
# Needs root (CI runs as root): otherwise it is skipped (exit status 77).
set -uo pipefail

BUILD_DIR="$1"
SKIP=77
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIPPED: $*" >&2; exit $SKIP; }

[ "$(id -u)" -eq 0 ] || skip "installing a package needs root (run the tests as root, as CI does)"
command -v dpkg-deb >/dev/null && command -v cpack >/dev/null || skip "dpkg-deb or cpack is missing"
# The checks a package must pass (scripts/bootstrap.sh installs them with the
# test packages).
command -v lintian >/dev/null || fail "lintian is missing (package lintian)"
command -v hardening-check >/dev/null || fail "hardening-check is missing (package devscripts)"
if [ "$(dpkg-query -W -f='${Status}' pelmarot 2>/dev/null)" = "install ok installed" ]; then
    skip "a pelmarot package is already installed here; this test would replace it"
fi

WORK="$(mktemp -d /tmp/pelmarot-package-test.XXXXXX)"
# The home of the test's user, who runs the installed program.
HOME_DIR="$WORK/home"
# The processes of the test's user: those whose HOME is its home.
user_processes() {
    local environ pid
    for environ in /proc/[0-9]*/environ; do
        # (Processes come and go meanwhile: what cannot be read is passed by.)
        { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -qxF "HOME=$HOME_DIR" || continue
        pid="${environ#/proc/}"
        pid="${pid%/environ}"
        echo "$pid $({ tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null)"
    done
}
APP_PID=""
cleanup() {
    # Nothing the test started stays running, whatever failed.
    [ -n "$APP_PID" ] && kill -KILL "$APP_PID" 2>/dev/null
    user_processes | while read -r pid _; do kill -KILL "$pid" 2>/dev/null; done
    # Never leave the package installed, whatever failed.
    if dpkg-query -W -f='${Status}' pelmarot 2>/dev/null | grep -q installed; then
        dpkg --purge pelmarot >/dev/null 2>&1
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT

# ---- the package
(cd "$BUILD_DIR" && cpack -G DEB -B "$WORK/cpack" >"$WORK/cpack.log" 2>&1) || { cat "$WORK/cpack.log"; fail "cpack failed"; }
DEB="$(ls "$WORK"/cpack/pelmarot_*.deb 2>/dev/null | head -n1)"
[ -f "$DEB" ] || fail "no pelmarot_*.deb in $WORK/cpack"
echo "package: $(basename "$DEB") ($(du -h "$DEB" | cut -f1))"
DEPENDS="$(dpkg-deb -f "$DEB" Depends)"
echo "depends: $DEPENDS"
for lib in libqt6widgets6 libavcodec libsqlite3 libsecret-1-0 libpulse0 libcurl; do
    grep -q "$lib" <<<"$DEPENDS" || fail "Depends lacks $lib"
done
# Runtime only: nothing to build with, and nothing of the test desktop.
if grep -Eq -- '-dev\b|\bxvfb\b|\bxdotool\b|\btrayer\b|\bclang|\bcmake\b|\bgtest|\bbenchmark' <<<"$DEPENDS"; then
    fail "Depends names build or test packages: $DEPENDS"
fi
# One version in the package, its change log and its metadata's newest release.
VERSION="$(dpkg-deb -f "$DEB" Version)"
CHANGELOG_VERSION="$(dpkg-deb --fsys-tarfile "$DEB" | tar -xO ./usr/share/doc/pelmarot/changelog.gz | zcat |
    sed -n '1s/^pelmarot (\([^)]*\)).*/\1/p')"
[ "$CHANGELOG_VERSION" = "$VERSION" ] ||
    fail "the change log's newest entry is '$CHANGELOG_VERSION', the package's version $VERSION (resources/changelog)"
RELEASE_VERSION="$(dpkg-deb --fsys-tarfile "$DEB" | tar -xO ./usr/share/metainfo/com.pelmarot.Pelmarot.metainfo.xml |
    grep -o '<release version="[^"]*"' | head -n1 | cut -d'"' -f2)"
[ "$RELEASE_VERSION" = "$VERSION" ] || fail "the metadata's newest release is '$RELEASE_VERSION', not $VERSION"

# ---- lintian: no error, and no warning the package does not override
# (with its reason) in /usr/share/lintian/overrides/pelmarot.
if ! lintian --fail-on error,warning --display-level '>=warning' "$DEB" >"$WORK/lintian.log" 2>&1; then
    cat "$WORK/lintian.log"
    fail "lintian found errors or warnings in $(basename "$DEB")"
fi

# ---- install (without the network when every dependency is there)
if ! dpkg -i "$DEB" >"$WORK/dpkg.log" 2>&1; then
    echo "dpkg -i left dependencies missing; apt-get -f install" >&2
    DEBIAN_FRONTEND=noninteractive apt-get -q -f install -y --no-install-recommends >>"$WORK/dpkg.log" 2>&1 ||
        { cat "$WORK/dpkg.log"; fail "the package did not install"; }
fi
[ "$(dpkg-query -W -f='${Status}' pelmarot)" = "install ok installed" ] || fail "pelmarot is not installed"

ENTRY=/usr/share/applications/com.pelmarot.Pelmarot.desktop
METAINFO=/usr/share/metainfo/com.pelmarot.Pelmarot.metainfo.xml
for f in /usr/bin/pelmarot /usr/bin/pelmarot-backend "$ENTRY" "$METAINFO" /usr/share/man/man1/pelmarot.1.gz \
         /usr/share/man/man1/pelmarot-backend.1.gz /usr/share/doc/pelmarot/copyright \
         /usr/share/doc/pelmarot/changelog.gz \
         /usr/share/icons/hicolor/scalable/apps/com.pelmarot.Pelmarot.svg \
         /usr/share/icons/hicolor/48x48/apps/com.pelmarot.Pelmarot.png \
         /usr/share/icons/hicolor/256x256/apps/com.pelmarot.Pelmarot.png; do
    [ -s "$f" ] || fail "the package did not install $f"
done
[ -x /usr/bin/pelmarot ] || fail "/usr/bin/pelmarot is not executable"
# Built as Debian builds: position-independent, stack protector, fortified
# calls, full RELRO (bind now), and control-flow protection where the C
# library's start files let a program be marked for it (a program is marked
# only when all its objects are: Debian 12's are not, so there our code is
# compiled for it but no program can be marked).
CHECK=(hardening-check)
SCRT1="$(cc -print-file-name=Scrt1.o 2>/dev/null)"
if ! readelf -n "$SCRT1" 2>/dev/null | grep -q 'x86 feature: IBT, SHSTK'; then
    echo "note: the C library's start files carry no control-flow protection; it is not checked" >&2
    CHECK+=(--nocfprotection)
fi
# The sanitizer and fuzzing builds have no fortified calls
# (cmake/PmHardening.cmake: their interceptors check the same calls).
if grep -Eiq '^PELMAROT_(SANITIZE|TSAN|FUZZ):BOOL=(ON|TRUE|YES|Y|1)$' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null; then
    echo "note: a sanitizer build has no fortified calls; they are not checked" >&2
    CHECK+=(--nofortify)
fi
"${CHECK[@]}" /usr/bin/pelmarot /usr/bin/pelmarot-backend >"$WORK/hardening.log" 2>&1 ||
    { cat "$WORK/hardening.log"; fail "the installed programs lack hardening"; }
# No path of the build machine in what was installed.
if grep -rlF "$BUILD_DIR" "$ENTRY" "$METAINFO" >/dev/null 2>&1; then fail "installed files name the build folder"; fi
grep -qx 'Exec=pelmarot %u' "$ENTRY" || fail "the entry does not start the installed pelmarot: $(grep ^Exec= "$ENTRY")"
grep -q '^MimeType=.*x-scheme-handler/pelmarot;' "$ENTRY" || fail "the entry does not handle pelmarot: URLs"
zcat /usr/share/man/man1/pelmarot.1.gz | grep -q '^\.TH PELMAROT 1' || fail "the man page is not a man page"
zcat /usr/share/man/man1/pelmarot-backend.1.gz | grep -q '^\.TH PELMAROT\\-BACKEND 1' ||
    fail "pelmarot-backend's man page is not a man page"
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$ENTRY" || fail "desktop-file-validate refused the installed entry"
else
    echo "note: desktop-file-validate is not installed; the entry is not validated" >&2
fi
if command -v appstreamcli >/dev/null; then
    appstreamcli validate --no-net "$METAINFO" || fail "appstreamcli refused the installed metadata"
else
    echo "note: appstreamcli is not installed; the metadata is not validated" >&2
fi

# ---- the installed program's command line (no display needed)
VERSION_TEXT="$(env -u DISPLAY pelmarot --version)" || fail "pelmarot --version failed"
[[ "$VERSION_TEXT" =~ ^pelmarot\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "pelmarot --version said: $VERSION_TEXT"
HELP_TEXT="$(env -u DISPLAY pelmarot --help)" || fail "pelmarot --help failed"
grep -q -- '--version' <<<"$HELP_TEXT" && grep -q 'Usage: pelmarot' <<<"$HELP_TEXT" || fail "pelmarot --help said: $HELP_TEXT"
env -u DISPLAY pelmarot --no-such-option >"$WORK/out" 2>"$WORK/err"
STATUS=$?
[ "$STATUS" -eq 2 ] || fail "an unknown option ended with status $STATUS, not 2"
grep -q "Unknown option 'no-such-option'" "$WORK/err" || fail "an unknown option said: $(cat "$WORK/err")"

# ---- a pelmarot: URL through xdg-open and the installed entry
if [ -z "${DISPLAY:-}" ]; then
    echo "note: no DISPLAY; the URL hand-over is not tried" >&2
else
    # A user of our own: only the installed entry can handle the scheme.
    mkdir -p "$HOME_DIR"
    USER_ENV=(-u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION -u KDE_FULL_SESSION -u GNOME_DESKTOP_SESSION_ID -u BROWSER
        HOME="$HOME_DIR" XDG_CONFIG_HOME="$HOME_DIR/config" XDG_DATA_HOME="$HOME_DIR/data"
        XDG_STATE_HOME="$HOME_DIR/state" XDG_CACHE_HOME="$HOME_DIR/cache" XDG_DATA_DIRS=/usr/share
        XDG_CONFIG_DIRS=/etc/xdg PELMAROT_NO_LOCAL_BACKEND=1)
    run_as_user() { env "${USER_ENV[@]}" "$@"; }
    HANDLER="$(run_as_user xdg-mime query default x-scheme-handler/pelmarot)"
    [ "$HANDLER" = "com.pelmarot.Pelmarot.desktop" ] || fail "xdg-mime names '$HANDLER' for pelmarot: URLs"
    LOGS="$HOME_DIR/state/Pelmarot/logs"
    log_has() { cat "$LOGS"/*.log 2>/dev/null | grep -qF -- "$1"; }
    wait_for_log() {
        local i
        for ((i = 0; i < 600; i++)); do log_has "$1" && return 0; sleep 0.1; done
        return 1
    }
    # A simple command, not the function (which would run in a subshell of
    # its own): env execs pelmarot, so $! is the program itself.
    env "${USER_ENV[@]}" pelmarot >"$WORK/app.out" 2>&1 &
    APP_PID=$!
    wait_for_log "[AppDelegate] Application did Finish Launch" ||
        { cat "$LOGS"/*.log 2>/dev/null | tail -n 30; fail "the installed pelmarot did not start"; }
    run_as_user xdg-open 'pelmarot://app/login?token=packagetest' || fail "xdg-open could not open a pelmarot: URL"
    # No sign-in was started: the running copy receives the URL and refuses it.
    wait_for_log "no sign-in is pending" ||
        { cat "$LOGS"/*.log | tail -n 30; fail "the URL did not reach the running pelmarot"; }
    [ "$(readlink "/proc/$APP_PID/exe")" = /usr/bin/pelmarot ] ||
        fail "process $APP_PID is $(readlink "/proc/$APP_PID/exe"), not the installed pelmarot"
    kill -TERM "$APP_PID"
    # It is this shell's child: once it ends it stays a zombie until waited
    # for, so what counts is its state, then its exit status.
    for ((i = 0; i < 300; i++)); do
        state="$(awk '{print $3}' "/proc/$APP_PID/stat" 2>/dev/null)"
        [ -z "$state" ] || [ "$state" = Z ] && break
        sleep 0.1
    done
    if [ -n "$state" ] && [ "$state" != Z ]; then
        tail -n 30 "$LOGS"/*.log 2>/dev/null
        fail "the installed pelmarot (process $APP_PID) did not end within 30 s of SIGTERM"
    fi
    wait "$APP_PID"
    STATUS=$?
    APP_PID=""
    [ "$STATUS" -eq 0 ] || fail "the installed pelmarot ended with status $STATUS on SIGTERM, not 0 (a clean end)"
    # Nothing of the test's user is left running (the copy xdg-open started
    # hands its URL over and ends).
    for ((i = 0; i < 100; i++)); do
        LEFT="$(user_processes)"
        [ -z "$LEFT" ] && break
        sleep 0.1
    done
    [ -z "$LEFT" ] || fail "processes of the test's user still run after 10 s: $LEFT"
fi

# ---- removal leaves nothing of the package
dpkg --purge pelmarot >"$WORK/purge.log" 2>&1 || { cat "$WORK/purge.log"; fail "dpkg --purge failed"; }
dpkg-query -W -f='${Status}' pelmarot 2>/dev/null | grep -q 'install ok installed' && fail "pelmarot is still installed"
for f in /usr/bin/pelmarot /usr/bin/pelmarot-backend "$ENTRY" "$METAINFO" /usr/share/man/man1/pelmarot.1.gz \
         /usr/share/man/man1/pelmarot-backend.1.gz /usr/share/doc/pelmarot \
         /usr/share/icons/hicolor/scalable/apps/com.pelmarot.Pelmarot.svg; do
    [ -e "$f" ] && fail "$f is left after removal"
done
echo "the package installed, worked and went"
