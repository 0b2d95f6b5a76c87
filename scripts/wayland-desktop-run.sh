#!/usr/bin/env bash
# Runs a command inside a headless Wayland desktop: sway (headless backend,
# software renderer), PipeWire and WirePlumber, and the desktop portal with
# its wlroots backend set to share the headless output without asking, all
# on a session bus of their own. For runs by hand of the capture through the
# real portal, e.g.
#
#   PM_SCREENCAST_PORTAL=desktop scripts/wayland-desktop-run.sh \
#       build/tests/media/pm_media_desktop_tests --gtest_filter='PortalCaptureDesktop*'
#
# (the test WaylandDesktop.PortalCapture does this). sway refuses to run as
# root: as root the desktop runs as the user `nobody` (the command too), in a
# folder of its own (WAYLAND_DIR, default /tmp/pelmarot-wayland-desktop) that
# holds the logs. Debian packages: sway, pipewire, wireplumber,
# xdg-desktop-portal, xdg-desktop-portal-wlr (and xwayland with
# PM_WAYLAND_XWAYLAND=enable); without them it says which is missing and
# exits with 77 (a skipped test).
#
# xdg-desktop-portal-wlr 0.7 (Debian 12) starts no screen cast unless the
# compositor offers a DMA-BUF format, which needs a GPU; a headless sway
# without one (pixman) offers shared memory only, and Start fails ("unable to
# receive a valid format from wlr_screencopy"). PM_XDPW_PRELOAD names the
# tests' xdpw_shm_shim, loaded into the portal to get past that check: the
# cast then runs on shared memory, the compositor, portal and PipeWire all
# real.
set -euo pipefail

[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }
DIR="${WAYLAND_DIR:-/tmp/pelmarot-wayland-desktop}"
needed=(sway pipewire wireplumber dbus-run-session /usr/libexec/xdg-desktop-portal /usr/libexec/xdg-desktop-portal-wlr)
[ "${PM_WAYLAND_XWAYLAND:-disable}" = disable ] || needed+=(Xwayland)
for p in "${needed[@]}"; do
    command -v "$p" >/dev/null || { echo "$0: $p is missing: no Wayland test desktop (skipped)" >&2; exit 77; }
done

if [ "${1:-}" != "--inside" ]; then
    rm -rf "$DIR"
    mkdir -p "$DIR/run" "$DIR/home/.config/sway" "$DIR/home/.config/xdg-desktop-portal-wlr" "$DIR/tmp"
    # No XWayland unless asked (PM_WAYLAND_XWAYLAND=enable, for windows on
    # XWayland as the program opens them on a Wayland session); sway tells
    # its display's name through a file.
    printf 'output HEADLESS-1 resolution 1920x1080\nxwayland %s\n' "${PM_WAYLAND_XWAYLAND:-disable}" \
        >"$DIR/home/.config/sway/config"
    [ "${PM_WAYLAND_XWAYLAND:-disable}" = disable ] ||
        printf 'exec echo "$DISPLAY" >%q\n' "$DIR/xwayland-display" >>"$DIR/home/.config/sway/config"
    # A bar at the top with its tray (StatusNotifierItems) where asked
    # (PM_WAYLAND_BAR=tray); none otherwise.
    [ "${PM_WAYLAND_BAR:-}" != tray ] ||
        printf 'bar {\n    position top\n    tray_output *\n}\n' >>"$DIR/home/.config/sway/config"
    # The portal shares the headless output without asking; with
    # PM_XDPW_CONFIG=stock it keeps Debian's defaults instead, where it looks
    # for a chooser program (slurp, wofi, bemenu) that is not installed, and
    # every Start fails.
    [ "${PM_XDPW_CONFIG:-}" = stock ] ||
        printf '[screencast]\nchooser_type=none\noutput_name=HEADLESS-1\n' \
            >"$DIR/home/.config/xdg-desktop-portal-wlr/config"
    chmod 700 "$DIR/run"
    self="$(readlink -f "$0")"
    if [ "$(id -u)" -eq 0 ]; then
        chown -R nobody:nogroup "$DIR"
        # Our own settings (PM_*, PELMAROT_*) go through, and those of a
        # sanitizer run (scripts/sanitize.sh): the sanitizers' options (where
        # reports go, the suppressions) and the preload that keeps libraries
        # loaded, without which a sanitizer build's program here reports to
        # standard error only, with nothing suppressed. Nothing else of root's.
        mapfile -t ours < <(env | grep -E '^((PM|PELMAROT)_[A-Za-z0-9_]*|[A-Z]+SAN_OPTIONS|LD_PRELOAD)=' || true)
        exec setpriv --reuid=nobody --regid=nogroup --clear-groups \
            env -i PATH="$PATH" WAYLAND_DIR="$DIR" "${ours[@]}" \
            dbus-run-session -- bash "$self" --inside "$@" 3>&1 4>&2 >"$DIR/session-bus.log" 2>&1
    fi
    exec env WAYLAND_DIR="$DIR" dbus-run-session -- bash "$self" --inside "$@" 3>&1 4>&2 >"$DIR/session-bus.log" 2>&1
fi
shift
# The caller's output is this script's and the command's alone. The session
# bus and the services it starts write to session-bus.log: one of them that
# outlives the desktop keeps no pipe of the caller's open.
exec 1>&3 2>&4 3>&- 4>&-

export HOME="$DIR/home" XDG_RUNTIME_DIR="$DIR/run" XDG_CONFIG_HOME="$DIR/home/.config" TMPDIR="$DIR/tmp"
export XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland
export WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1
# Services the bus starts (the portal's backends) see the desktop too.
dbus-update-activation-environment HOME XDG_RUNTIME_DIR XDG_CONFIG_HOME TMPDIR XDG_CURRENT_DESKTOP XDG_SESSION_TYPE
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT
sway -c "$XDG_CONFIG_HOME/sway/config" >"$DIR/sway.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    compgen -G "$XDG_RUNTIME_DIR/wayland-*" >/dev/null && compgen -G "$XDG_RUNTIME_DIR/sway-ipc.*" >/dev/null && break
    sleep 0.1
done
WAYLAND_DISPLAY="$(basename "$(compgen -G "$XDG_RUNTIME_DIR/wayland-?" | head -1)")"
export WAYLAND_DISPLAY
# swaymsg (tests ask sway where it put their windows) finds sway through this.
SWAYSOCK="$(compgen -G "$XDG_RUNTIME_DIR/sway-ipc.*.sock" | head -1 || true)"
export SWAYSOCK
pipewire >"$DIR/pipewire.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.1; done
wireplumber >"$DIR/wireplumber.log" 2>&1 &
pids+=($!)
dbus-update-activation-environment WAYLAND_DISPLAY
owned() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q "boolean true"
}
LD_PRELOAD="${PM_XDPW_PRELOAD:-}" /usr/libexec/xdg-desktop-portal-wlr -l "${PM_XDPW_LOG:-DEBUG}" >"$DIR/portal-wlr.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do owned org.freedesktop.impl.portal.desktop.wlr && break; sleep 0.1; done
/usr/libexec/xdg-desktop-portal >"$DIR/portal.log" 2>&1 &
pids+=($!)
for _ in $(seq 150); do owned org.freedesktop.portal.Desktop && break; sleep 0.1; done
if [ -n "${PM_WAYLAND_XWAYLAND:-}" ] && [ "$PM_WAYLAND_XWAYLAND" != disable ]; then
    # Windows on XWayland, placed (tiled or floated) by sway.
    for _ in $(seq 100); do [ -s "$DIR/xwayland-display" ] && break; sleep 0.1; done
    [ -s "$DIR/xwayland-display" ] || { echo "$0: sway named no XWayland display" >&2; exit 1; }
    DISPLAY="$(cat "$DIR/xwayland-display")" QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-xcb}" "$@"
else
    # Desktop test programs want a DISPLAY; their windows go offscreen here.
    DISPLAY="${DISPLAY:-:0}" QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" "$@"
fi
