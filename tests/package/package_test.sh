#!/usr/bin/env bash
# The Debian package, as a user gets it: made by CPack from the build, then
# installed on this machine with dpkg (apt-get -f install only when a
# dependency is missing), its files checked, the installed program asked for
# --version and --help and handed a pelmarot: URL by xdg-open through the
# installed launcher entry; finally removed, leaving nothing behind.
#   tests/package/package_test.sh BUILD_DIR
# Needs root (CI runs as root): otherwise it is skipped (exit status 77).
set -uo pipefail

BUILD_DIR="$1"
SKIP=77
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIPPED: $*" >&2; exit $SKIP; }

[ "$(id -u)" -eq 0 ] || skip "installing a package needs root (run the tests as root, as CI does)"
command -v dpkg-deb >/dev/null && command -v cpack >/dev/null || skip "dpkg-deb or cpack is missing"
if [ "$(dpkg-query -W -f='${Status}' pelmarot 2>/dev/null)" = "install ok installed" ]; then
    skip "a pelmarot package is already installed here; this test would replace it"
fi

WORK="$(mktemp -d /tmp/pelmarot-package-test.XXXXXX)"
APP_PID=""
cleanup() {
    [ -n "$APP_PID" ] && kill "$APP_PID" 2>/dev/null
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
         /usr/share/icons/hicolor/scalable/apps/com.pelmarot.Pelmarot.svg \
         /usr/share/icons/hicolor/48x48/apps/com.pelmarot.Pelmarot.png \
         /usr/share/icons/hicolor/256x256/apps/com.pelmarot.Pelmarot.png; do
    [ -s "$f" ] || fail "the package did not install $f"
done
[ -x /usr/bin/pelmarot ] || fail "/usr/bin/pelmarot is not executable"
# No path of the build machine in what was installed.
if grep -rlF "$BUILD_DIR" "$ENTRY" "$METAINFO" >/dev/null 2>&1; then fail "installed files name the build folder"; fi
grep -qx 'Exec=pelmarot %u' "$ENTRY" || fail "the entry does not start the installed pelmarot: $(grep ^Exec= "$ENTRY")"
grep -q '^MimeType=.*x-scheme-handler/pelmarot;' "$ENTRY" || fail "the entry does not handle pelmarot: URLs"
zcat /usr/share/man/man1/pelmarot.1.gz | grep -q '^\.TH PELMAROT 1' || fail "the man page is not a man page"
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
    HOME_DIR="$WORK/home"
    mkdir -p "$HOME_DIR"
    run_as_user() {
        env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION -u KDE_FULL_SESSION -u GNOME_DESKTOP_SESSION_ID -u BROWSER \
            HOME="$HOME_DIR" XDG_CONFIG_HOME="$HOME_DIR/config" XDG_DATA_HOME="$HOME_DIR/data" \
            XDG_STATE_HOME="$HOME_DIR/state" XDG_CACHE_HOME="$HOME_DIR/cache" XDG_DATA_DIRS=/usr/share \
            XDG_CONFIG_DIRS=/etc/xdg PELMAROT_NO_LOCAL_BACKEND=1 "$@"
    }
    HANDLER="$(run_as_user xdg-mime query default x-scheme-handler/pelmarot)"
    [ "$HANDLER" = "com.pelmarot.Pelmarot.desktop" ] || fail "xdg-mime names '$HANDLER' for pelmarot: URLs"
    LOGS="$HOME_DIR/state/Pelmarot/logs"
    log_has() { cat "$LOGS"/*.log 2>/dev/null | grep -qF -- "$1"; }
    wait_for_log() {
        local i
        for ((i = 0; i < 600; i++)); do log_has "$1" && return 0; sleep 0.1; done
        return 1
    }
    run_as_user pelmarot >"$WORK/app.out" 2>&1 &
    APP_PID=$!
    wait_for_log "[AppDelegate] Application did Finish Launch" ||
        { cat "$LOGS"/*.log 2>/dev/null | tail -n 30; fail "the installed pelmarot did not start"; }
    run_as_user xdg-open 'pelmarot://app/login?token=packagetest' || fail "xdg-open could not open a pelmarot: URL"
    # No sign-in was started: the running copy receives the URL and refuses it.
    wait_for_log "no sign-in is pending" ||
        { cat "$LOGS"/*.log | tail -n 30; fail "the URL did not reach the running pelmarot"; }
    kill -TERM "$APP_PID"
    for ((i = 0; i < 300; i++)); do kill -0 "$APP_PID" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$APP_PID" 2>/dev/null && fail "the installed pelmarot did not end on SIGTERM"
    APP_PID=""
fi

# ---- removal leaves nothing of the package
dpkg --purge pelmarot >"$WORK/purge.log" 2>&1 || { cat "$WORK/purge.log"; fail "dpkg --purge failed"; }
dpkg-query -W -f='${Status}' pelmarot 2>/dev/null | grep -q 'install ok installed' && fail "pelmarot is still installed"
for f in /usr/bin/pelmarot /usr/bin/pelmarot-backend "$ENTRY" "$METAINFO" /usr/share/man/man1/pelmarot.1.gz \
         /usr/share/icons/hicolor/scalable/apps/com.pelmarot.Pelmarot.svg; do
    [ -e "$f" ] && fail "$f is left after removal"
done
echo "the package installed, worked and went"
