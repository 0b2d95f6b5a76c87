#!/usr/bin/env bash
# Runs a command inside a headless Wayland desktop: sway (headless backend,
# software renderer), PipeWire and WirePlumber, and the desktop portal with
# its wlroots backend set to share the headless output without asking, all
# on a session bus of their own. For runs by hand of the capture through the
# real portal, e.g.
#
#   PM_SCREENCAST_PORTAL=desktop scripts/wayland-desktop-run.sh \
#       build/tests/media/pm_media_desktop_tests --gtest_filter='PortalCapture*'
#
# sway refuses to run as root: as root the desktop runs as the user `nobody`
# (the command too), in a folder of its own (WAYLAND_DIR, default
# /tmp/pelmarot-wayland-desktop) that holds the logs. Debian packages: sway,
# pipewire, wireplumber, xdg-desktop-portal, xdg-desktop-portal-wlr.
#
# Known limit (Debian 12: sway 1.7, xdg-desktop-portal-wlr 0.7): with the
# software renderer the portal's Start fails ("unable to receive a valid
# format from wlr_screencopy"), so the automatic test uses a stand-in portal
# (scripts/screencast-session.sh).
set -euo pipefail

[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }
DIR="${WAYLAND_DIR:-/tmp/pelmarot-wayland-desktop}"
for p in sway pipewire wireplumber dbus-run-session /usr/libexec/xdg-desktop-portal /usr/libexec/xdg-desktop-portal-wlr; do
    command -v "$p" >/dev/null || { echo "$0: $p is missing" >&2; exit 1; }
done

if [ "${1:-}" != "--inside" ]; then
    rm -rf "$DIR"
    mkdir -p "$DIR/run" "$DIR/home/.config/sway" "$DIR/home/.config/xdg-desktop-portal-wlr" "$DIR/tmp"
    printf 'output HEADLESS-1 resolution 1920x1080\n' >"$DIR/home/.config/sway/config"
    printf '[screencast]\nchooser_type=none\noutput_name=HEADLESS-1\n' \
        >"$DIR/home/.config/xdg-desktop-portal-wlr/config"
    chmod 700 "$DIR/run"
    self="$(readlink -f "$0")"
    if [ "$(id -u)" -eq 0 ]; then
        chown -R nobody:nogroup "$DIR"
        exec setpriv --reuid=nobody --regid=nogroup --clear-groups \
            env -i PATH="$PATH" WAYLAND_DIR="$DIR" PM_SCREENCAST_PORTAL="${PM_SCREENCAST_PORTAL:-}" \
            dbus-run-session -- bash "$self" --inside "$@"
    fi
    exec env WAYLAND_DIR="$DIR" dbus-run-session -- bash "$self" --inside "$@"
fi
shift

export HOME="$DIR/home" XDG_RUNTIME_DIR="$DIR/run" XDG_CONFIG_HOME="$DIR/home/.config" TMPDIR="$DIR/tmp"
export XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland
export WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT
sway -c "$XDG_CONFIG_HOME/sway/config" >"$DIR/sway.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do compgen -G "$XDG_RUNTIME_DIR/wayland-*" >/dev/null && break; sleep 0.1; done
WAYLAND_DISPLAY="$(basename "$(compgen -G "$XDG_RUNTIME_DIR/wayland-?" | head -1)")"
export WAYLAND_DISPLAY
pipewire >"$DIR/pipewire.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.1; done
wireplumber >"$DIR/wireplumber.log" 2>&1 &
pids+=($!)
/usr/libexec/xdg-desktop-portal-wlr -l DEBUG >"$DIR/portal-wlr.log" 2>&1 &
pids+=($!)
sleep 1
/usr/libexec/xdg-desktop-portal >"$DIR/portal.log" 2>&1 &
pids+=($!)
sleep 2
# Desktop test programs want a DISPLAY; their windows go offscreen here.
DISPLAY="${DISPLAY:-:0}" QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" "$@"
