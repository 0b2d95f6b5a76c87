#!/usr/bin/env bash
# Runs a command inside a headless GNOME desktop: gnome-shell on Wayland
# (headless, one virtual monitor of 1920x1080, software rendering; with
# PM_GNOME_MONITORS=2 a second one right of it, at x 1920) with its
# XWayland, PipeWire and WirePlumber, GNOME's desktop portal and an unlocked
# keyring, all on a session bus of their own and beside a private, empty
# system bus (gnome-shell does not start without one; the machine's own is
# never touched). For the tests of the program on a GNOME desktop, e.g.
#
#   scripts/gnome-desktop-run.sh build/tests/e2e/pm_e2e_desktop_tests --gtest_filter='GnomeDesktop*'
#
# The command gets DISPLAY and XAUTHORITY of GNOME's XWayland (where the
# program's windows go), WAYLAND_DISPLAY, and PM_GNOME_DESKTOP=1;
# scripts/gnome-desktop.py drives the desktop (input through mutter's
# RemoteDesktop, the portal's dialog through accessibility, GNOME's own
# screenshots). Started as root, the desktop runs as the user `nobody`
# (PM_GNOME_USER names another: a user's desktop is not root's), in a folder
# of its own (GNOME_DIR, default /tmp/pelmarot-gnome-desktop) that holds the
# logs and `env`, its environment, for a look by hand. Debian packages:
# gnome-shell, mutter, xdg-desktop-portal-gnome, python3-pyatspi, pipewire,
# wireplumber, pulseaudio, xwayland; without them it says which is missing
# and exits with 77 (a skipped test).
set -euo pipefail

[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }
DIR="${GNOME_DIR:-/tmp/pelmarot-gnome-desktop}"
needed=(gnome-shell Xwayland pipewire wireplumber pulseaudio dbus-run-session dbus-daemon gnome-keyring-daemon
    /usr/libexec/xdg-desktop-portal /usr/libexec/xdg-desktop-portal-gnome /usr/bin/python3)
for p in "${needed[@]}"; do
    command -v "$p" >/dev/null || { echo "$0: $p is missing: no GNOME test desktop (skipped)" >&2; exit 77; }
done
/usr/bin/python3 -c 'import pyatspi, gi' 2>/dev/null ||
    { echo "$0: python3-pyatspi is missing: no GNOME test desktop (skipped)" >&2; exit 77; }

if [ "${1:-}" != "--inside" ]; then
    rm -rf "$DIR"
    # A home as a user's: its applications folder is there before the shell
    # starts (the shell watches it for launcher entries installed later).
    mkdir -p "$DIR/run" "$DIR/home/.config" "$DIR/home/.local/share/applications" "$DIR/tmp"
    chmod 700 "$DIR/run"
    self="$(readlink -f "$0")"
    if [ "$(id -u)" -eq 0 ]; then
        # XWayland's sockets: mutter starts no XWayland unless this folder is
        # writable by all, as the system makes it (a user's X server that
        # made it first leaves it to that user alone).
        mkdir -p /tmp/.X11-unix
        chown root:root /tmp/.X11-unix
        chmod 1777 /tmp/.X11-unix
        user="${PM_GNOME_USER:-nobody}"
        group="$(id -gn "$user")"
        chown -R "$user:$group" "$DIR"
        # Our own settings (PM_*, PELMAROT_*) go through, and those of a
        # sanitizer run (scripts/sanitize.sh): the sanitizers' options (where
        # reports go, the suppressions) and the preload that keeps libraries
        # loaded, without which a sanitizer build's program here reports to
        # standard error only, with nothing suppressed. Nothing else of root's.
        mapfile -t ours < <(env | grep -E '^((PM|PELMAROT)_[A-Za-z0-9_]*|[A-Z]+SAN_OPTIONS|LD_PRELOAD)=' || true)
        exec setpriv --reuid="$user" --regid="$group" --clear-groups \
            env -i PATH="$PATH" GNOME_DIR="$DIR" "${ours[@]}" \
            dbus-run-session -- bash "$self" --inside "$@" 3>&1 4>&2 >"$DIR/session-bus.log" 2>&1
    fi
    if [ ! -w /tmp/.X11-unix ] || [ ! -k /tmp/.X11-unix ]; then
        echo "$0: /tmp/.X11-unix is not the system's (1777): mutter starts no XWayland (skipped)" >&2
        exit 77
    fi
    exec env GNOME_DIR="$DIR" dbus-run-session -- bash "$self" --inside "$@" 3>&1 4>&2 >"$DIR/session-bus.log" 2>&1
fi
shift
# The caller's output is this script's and the command's alone. The session
# bus and the services it starts write to session-bus.log: one of them that
# outlives the desktop keeps no pipe of the caller's open.
exec 1>&3 2>&4 3>&- 4>&-
# The caller's preload is the command's, not the desktop's.
if [ -n "${LD_PRELOAD+x}" ]; then
    command_preload=(LD_PRELOAD="$LD_PRELOAD")
    unset LD_PRELOAD
else
    command_preload=()
fi

export HOME="$DIR/home" XDG_RUNTIME_DIR="$DIR/run" XDG_CONFIG_HOME="$DIR/home/.config"
export XDG_DATA_HOME="$DIR/home/.local/share" TMPDIR="$DIR/tmp"
export XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland XDG_SESSION_DESKTOP=gnome
# No GPU: mutter renders with llvmpipe.
export LIBGL_ALWAYS_SOFTWARE=1 GSETTINGS_BACKEND=memory
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; pulseaudio --kill 2>/dev/null || true' EXIT

# A private system bus: empty, open to this user alone.
cat >"$DIR/system-bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$DIR/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
EOF
dbus-daemon --config-file="$DIR/system-bus.conf" --nofork --nopidfile >"$DIR/system-bus.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S "$DIR/system_bus_socket" ] && break; sleep 0.1; done
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$DIR/system_bus_socket"

dbus-update-activation-environment HOME XDG_RUNTIME_DIR XDG_CONFIG_HOME XDG_DATA_HOME TMPDIR XDG_CURRENT_DESKTOP \
    XDG_SESSION_TYPE XDG_SESSION_DESKTOP DBUS_SYSTEM_BUS_ADDRESS LIBGL_ALWAYS_SOFTWARE GSETTINGS_BACKEND

owned() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q "boolean true"
}

# An unlocked keyring, or its password prompt would hold the programs that
# keep secrets.
printf 'pelmarot-gnome' | gnome-keyring-daemon --unlock --components=secrets >"$DIR/keyring.env" 2>"$DIR/keyring.log"

# A microphone, as on the X11 test desktop: PulseAudio's null sink, whose
# monitor is the default source (PipeWire here carries the screen only).
pulseaudio -D --exit-idle-time=-1 --system=false -n --load=module-native-protocol-unix \
    --load="module-null-sink sink_name=ci_sink" >"$DIR/pulseaudio.log" 2>&1 || true
pactl set-default-source ci_sink.monitor >/dev/null 2>&1 || true
pipewire >"$DIR/pipewire.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.1; done
wireplumber >"$DIR/wireplumber.log" 2>&1 &
pids+=($!)

monitors=()
for _ in $(seq "${PM_GNOME_MONITORS:-1}"); do monitors+=(--virtual-monitor 1920x1080); done
gnome-shell --wayland --headless "${monitors[@]}" >"$DIR/gnome-shell.log" 2>&1 &
pids+=($!)
shell=$!
for _ in $(seq 600); do
    owned org.gnome.Shell && owned org.gnome.Mutter.RemoteDesktop && owned org.gnome.Mutter.ScreenCast && break
    kill -0 "$shell" 2>/dev/null || break
    sleep 0.1
done
owned org.gnome.Shell || { echo "$0: gnome-shell did not start (its log: $DIR/gnome-shell.log)" >&2; tail -20 "$DIR/gnome-shell.log" >&2; exit 1; }
# XWayland: its display and the key to it are on its command line.
xwayland=""
for _ in $(seq 300); do
    xwayland="$(pgrep -P "$shell" -a -x Xwayland || true)"
    [ -n "$xwayland" ] && break
    sleep 0.1
done
[ -n "$xwayland" ] || { echo "$0: gnome-shell started no XWayland" >&2; exit 1; }
DISPLAY="$(awk '{print $3}' <<<"$xwayland")"
XAUTHORITY="$(sed -E 's/.* -auth ([^ ]+).*/\1/' <<<"$xwayland")"
WAYLAND_DISPLAY="$(basename "$(compgen -G "$XDG_RUNTIME_DIR/wayland-?" | head -1)")"
export DISPLAY XAUTHORITY WAYLAND_DISPLAY
timeout 10 dbus-update-activation-environment DISPLAY XAUTHORITY WAYLAND_DISPLAY
# Each try bounded, and all of them: an X server that took the connection
# and never answers (its compositor stuck) would otherwise hold the caller
# until the caller's own time-out.
reachable=no
deadline=$((SECONDS + 60))
while [ "$SECONDS" -lt "$deadline" ]; do
    timeout 5 xdpyinfo >/dev/null 2>&1 && { reachable=yes; break; }
    sleep 0.1
done
[ "$reachable" = yes ] ||
    { echo "$0: gnome-shell's XWayland ($DISPLAY) does not answer (its log: $DIR/gnome-shell.log)" >&2; exit 1; }
# For a look by hand: `env $(cat $DIR/env) COMMAND` as its user.
env | grep -E '^(HOME|XDG_[A-Z_]*|TMPDIR|DBUS_[A-Z_]*|DISPLAY|XAUTHORITY|WAYLAND_DISPLAY|LIBGL_ALWAYS_SOFTWARE|GSETTINGS_BACKEND)=' >"$DIR/env"
# The shell starts in the overview: out of it, onto the empty desktop.
timeout 60 /usr/bin/python3 "$(dirname "$(readlink -f "$0")")/gnome-desktop.py" ready >"$DIR/ready.log" 2>&1 ||
    { echo "$0: the desktop did not get ready:" >&2; cat "$DIR/ready.log" >&2; exit 1; }
env "${command_preload[@]}" PM_GNOME_DESKTOP=1 QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-xcb}" "$@"
