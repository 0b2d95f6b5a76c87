#!/usr/bin/env bash
# Headless test desktop for Pelmarot: Xvfb + session D-Bus + PulseAudio (null
# sink with a test tone) + unlocked gnome-keyring + tray host + compositor.
#
#   scripts/test-desktop.sh start   # start everything (reuses a healthy one, else restarts)
#   scripts/test-desktop.sh env     # print `export ...` lines: eval "$(scripts/test-desktop.sh env)"
#   scripts/test-desktop.sh stop    # stop exactly the processes started by `start`
#   scripts/test-desktop.sh status  # show which recorded processes are alive
#
# All state lives in PM_DESKTOP_DIR (default /tmp/pelmarot-test-desktop):
#   run/ (XDG_RUNTIME_DIR, mode 700), data/ config/ cache/ state/ (XDG_*_HOME),
#   logs/, pids (one "pid name" line per process), env (export lines).
# Nothing is written to $HOME.
#
# Notes on what was measured on Debian 12 as root:
# - PulseAudio in user mode (--system=false) runs as root; it only prints the
#   warning "This program is not intended to be run as root". We run it with
#   --daemonize=no in the background so that $! is the daemon's pid, -n (no
#   default.pa) and load just the native protocol and a null sink. Its socket
#   and pid file go to $XDG_RUNTIME_DIR/pulse, its cookie to $XDG_CONFIG_HOME.
#   PULSE_SERVER is exported so clients never autospawn a second daemon, and
#   the socket takes anonymous clients, so a test that points XDG_CONFIG_HOME
#   elsewhere (and so has no cookie) still connects.
# - gnome-keyring-daemon must be started inside the private session bus;
#   --foreground keeps it as our child so its pid is known. The password comes
#   from stdin; the first unlock creates an unlocked "login" collection.
# - dbus-launch prints the bus daemon's pid (DBUS_SESSION_BUS_PID); it is
#   started before DISPLAY is set so it does not tie itself to the X server.
# - The bus has its own config with no service directories, so nothing is
#   bus-activated (the system's org.freedesktop.secrets service file would
#   otherwise race ours and start a second keyring daemon). In case a recorded
#   process forks helpers, `stop` kills their descendants too.
set -euo pipefail

DIR="${PM_DESKTOP_DIR:-/tmp/pelmarot-test-desktop}"
PIDS="$DIR/pids"
ENVF="$DIR/env"
LOGS="$DIR/logs"
SCREEN="${PM_DESKTOP_SCREEN:-1920x1080x24}"
KEYRING_PASSWORD="${PM_KEYRING_PASSWORD:-pass}"

log() { echo "test-desktop: $*" >&2; }
die() { log "ERROR: $*"; exit 1; }

# A pid counts as alive if it exists and is not a zombie.
alive() {
    local pid=$1 st
    [ -r "/proc/$pid/stat" ] || return 1
    st=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1) || return 1
    [ -n "$st" ] && [ "$st" != Z ] && [ "$st" != X ]
}

# Process name (comm) of a pid, empty if gone.
comm_of() { cat "/proc/$1/comm" 2>/dev/null || true; }

record() { echo "$1 $2" >>"$PIDS"; }

# All descendants of a pid (children first found, depth-first).
descendants() {
    local pid=$1 c
    for c in $(ps -o pid= --ppid "$pid" 2>/dev/null); do
        echo "$c"
        descendants "$c"
    done
}

cmd_stop() {
    [ -f "$PIDS" ] || { rm -f "$ENVF"; return 0; }
    local pid name targets=() t
    # Newest first; TERM to all, then KILL to whatever is left after 5 s.
    while read -r pid name; do
        [ -n "$pid" ] || continue
        # Guard against pid reuse: only touch a pid whose name still matches.
        if alive "$pid" && [ "$(comm_of "$pid")" = "$name" ]; then
            for t in $(descendants "$pid"); do targets+=("$t"); done
            targets+=("$pid")
        fi
    done < <(tac "$PIDS")
    if [ ${#targets[@]} -gt 0 ]; then
        kill -TERM "${targets[@]}" 2>/dev/null || true
        local i left
        for i in $(seq 1 50); do
            left=()
            for t in "${targets[@]}"; do alive "$t" && left+=("$t"); done
            [ ${#left[@]} -eq 0 ] && break
            sleep 0.1
        done
        if [ ${#left[@]} -gt 0 ]; then
            log "killing stubborn pids: ${left[*]}"
            kill -KILL "${left[@]}" 2>/dev/null || true
            sleep 0.2
        fi
    fi
    rm -f "$PIDS" "$ENVF"
}

display_taken() {
    local n=$1 lock="/tmp/.X$1-lock" lpid
    if [ -e "$lock" ]; then
        lpid=$(tr -dc '0-9' <"$lock" 2>/dev/null || true)
        [ -n "$lpid" ] && alive "$lpid" && return 0
        return 1 # stale lock: Xvfb replaces it
    fi
    [ -e "/tmp/.X11-unix/X$n" ]
}

wait_for() { # timeout_s description command...
    local timeout=$1 what=$2 i
    shift 2
    for i in $(seq 1 $((timeout * 10))); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    die "timed out after ${timeout}s waiting for $what (logs in $LOGS)"
}

start_xvfb() {
    local n=99 pid
    while [ $n -lt 199 ]; do
        if display_taken $n; then n=$((n + 1)); continue; fi
        Xvfb ":$n" -screen 0 "$SCREEN" -nolisten tcp -noreset \
            </dev/null >"$LOGS/xvfb.log" 2>&1 &
        pid=$!
        local i
        for i in $(seq 1 200); do # 20 s
            if ! alive "$pid"; then break; fi
            if xdpyinfo -display ":$n" >/dev/null 2>&1; then
                record "$pid" Xvfb
                DISPLAY=":$n"
                return 0
            fi
            sleep 0.1
        done
        if alive "$pid"; then
            kill "$pid" 2>/dev/null || true
            die "Xvfb :$n did not answer within 20 s (see $LOGS/xvfb.log)"
        fi
        # Another server on the same display (e.g. in another mount namespace)
        # makes Xvfb say "Server is already active"; anything else is fatal.
        grep -q 'already active' "$LOGS/xvfb.log" ||
            die "Xvfb :$n failed: $(tail -n 5 "$LOGS/xvfb.log" | tr '\n' ' ')"
        log "display :$n is in use, trying the next one"
        n=$((n + 1))
    done
    die "no free X display found between :99 and :198"
}

pulse_ready() {
    pactl info 2>/dev/null | grep -q '^Default Source: ci_sink.monitor$'
}

# Does some client own the X selection $1 (e.g. _NET_SYSTEM_TRAY_S0)?
# Asked through libX11 with python3's ctypes when python3 is there; otherwise
# fall back to looking for the window that owns it ($2, an xwininfo pattern).
selection_owned() {
    local sel=$1 pattern=$2
    if command -v python3 >/dev/null 2>&1; then
        python3 - "$sel" <<'PY'
import ctypes, ctypes.util, sys
x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XGetSelectionOwner.restype = ctypes.c_ulong
x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
d = x.XOpenDisplay(None)
if not d:
    sys.exit(1)
sys.exit(0 if x.XGetSelectionOwner(d, x.XInternAtom(d, sys.argv[1].encode(), 0)) else 1)
PY
    else
        xwininfo -root -tree 2>/dev/null | grep -q -- "$pattern"
    fi
}

# trayer owns the tray selection with a 10x10 window named "trayer" at -100,-100.
tray_ready() { selection_owned _NET_SYSTEM_TRAY_S0 '"trayer": ()  10x10+-100+-100'; }
# xcompmgr owns the compositing-manager selection with a window named "xcompmgr".
compositor_ready() { selection_owned _NET_WM_CM_S0 '"xcompmgr"'; }

secrets_on_bus() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
        grep -q 'boolean true'
}

keyring_roundtrip() {
    local v
    printf 'pm-probe-value' | secret-tool store --label='pelmarot test desktop probe' pm-test-desktop probe || return 1
    v=$(secret-tool lookup pm-test-desktop probe) || return 1
    secret-tool clear pm-test-desktop probe || true
    [ "$v" = pm-probe-value ]
}

cmd_start() {
    for tool in Xvfb xdpyinfo xwininfo dbus-launch pulseaudio pactl ffmpeg \
        gnome-keyring-daemon secret-tool trayer xcompmgr; do
        command -v "$tool" >/dev/null || die "$tool not found (run scripts/bootstrap.sh)"
    done

    # A healthy desktop from the same state folder is reused as it is; a
    # broken one is stopped first.
    if [ -f "$ENVF" ] && cmd_status >/dev/null 2>&1; then
        log "already running ($DIR)"
        return 0
    fi
    cmd_stop

    mkdir -p "$DIR"
    rm -rf "$DIR/run" "$DIR/data" "$DIR/config" "$DIR/cache" "$DIR/state" "$LOGS" \
        "$DIR/dbus-services" "$DIR/dbus-session.conf"
    mkdir -p "$DIR/run" "$DIR/data" "$DIR/config" "$DIR/cache" "$DIR/state" "$LOGS"
    chmod 700 "$DIR/run"
    : >"$PIDS"
    # If anything below fails, do not leave half a desktop behind.
    trap 'rc=$?; if [ $rc -ne 0 ]; then log "start failed, stopping what was started"; cmd_stop; fi' EXIT

    export XDG_RUNTIME_DIR="$DIR/run"
    export XDG_DATA_HOME="$DIR/data"
    export XDG_CONFIG_HOME="$DIR/config"
    export XDG_CACHE_HOME="$DIR/cache"
    export XDG_STATE_HOME="$DIR/state"
    # Start from a clean slate: no inherited session to talk to by accident.
    unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS DBUS_SESSION_BUS_PID \
        PULSE_SERVER PULSE_COOKIE GNOME_KEYRING_CONTROL SSH_AUTH_SOCK

    # 1. Session bus (before DISPLAY, so dbus-launch does not attach to X).
    #    Our own config: socket inside XDG_RUNTIME_DIR and no service
    #    directories, so nothing gets bus-activated behind our back (the
    #    system's org.freedesktop.secrets file would start a second keyring
    #    daemon, at-spi/dconf would start their own daemons).
    mkdir -p "$DIR/dbus-services"
    cat >"$DIR/dbus-session.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir=$XDG_RUNTIME_DIR</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$DIR/dbus-services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
    local dbus_out
    dbus_out=$(dbus-launch --sh-syntax --config-file="$DIR/dbus-session.conf" \
        </dev/null 2>"$LOGS/dbus.log") || die "dbus-launch failed"
    eval "$dbus_out"
    [ -n "${DBUS_SESSION_BUS_PID:-}" ] || die "dbus-launch printed no pid"
    record "$DBUS_SESSION_BUS_PID" dbus-daemon
    export DBUS_SESSION_BUS_ADDRESS
    unset DBUS_SESSION_BUS_PID

    # 2. X server.
    start_xvfb
    export DISPLAY
    # An X11 session, whatever the session that runs the tests is.
    export XDG_SESSION_TYPE=x11

    # 3. PulseAudio (see the note at the top about running it as root).
    mkdir -p "$XDG_CONFIG_HOME/pulse"
    printf 'autospawn = no\n' >"$XDG_CONFIG_HOME/pulse/client.conf"
    export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
    pulseaudio --daemonize=no --system=false -n --exit-idle-time=-1 \
        --disallow-exit --use-pid-file=yes --log-target=stderr \
        --load="module-native-protocol-unix auth-anonymous=1" \
        --load="module-null-sink sink_name=ci_sink" \
        </dev/null >"$LOGS/pulseaudio.log" 2>&1 &
    record $! pulseaudio
    wait_for 20 "PulseAudio" pactl info
    pactl set-default-sink ci_sink
    pactl set-default-source ci_sink.monitor
    wait_for 5 "default source ci_sink.monitor" pulse_ready

    # 4. Test tone into the null sink: whatever records ci_sink.monitor (the
    #    default source) hears a beeping 1 kHz sine. -re keeps it real time.
    ffmpeg -nostdin -hide_banner -loglevel warning -re \
        -f lavfi -i "sine=f=1000:beep_factor=4:sample_rate=48000" \
        -f pulse -device ci_sink tone \
        </dev/null >"$LOGS/tone.log" 2>&1 &
    record $! ffmpeg
    wait_for 10 "test tone" sh -c 'pactl list short sink-inputs | grep -q .'

    # 5. Unlocked keyring inside the private bus.
    printf '%s' "$KEYRING_PASSWORD" |
        gnome-keyring-daemon --foreground --unlock --components=secrets \
            >"$LOGS/keyring.log" 2>&1 &
    record $! gnome-keyring-d # comm is truncated to 15 characters
    wait_for 20 "keyring on the bus" secrets_on_bus
    wait_for 20 "keyring secret round-trip" keyring_roundtrip

    # 6. Tray host and compositor.
    trayer --edge bottom --align right </dev/null >"$LOGS/trayer.log" 2>&1 &
    record $! trayer
    wait_for 10 "trayer" tray_ready
    xcompmgr </dev/null >"$LOGS/xcompmgr.log" 2>&1 &
    record $! xcompmgr
    wait_for 10 "xcompmgr" compositor_ready

    # Everything recorded must still be running.
    local pid name
    while read -r pid name; do
        alive "$pid" || die "$name (pid $pid) exited early (logs in $LOGS)"
    done <"$PIDS"

    {
        for v in DISPLAY XDG_SESSION_TYPE DBUS_SESSION_BUS_ADDRESS PULSE_SERVER XDG_RUNTIME_DIR \
            XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_STATE_HOME; do
            printf 'export %s=%q\n' "$v" "${!v}"
        done
        echo 'unset WAYLAND_DISPLAY'
    } >"$ENVF.tmp"
    mv "$ENVF.tmp" "$ENVF"
    trap - EXIT
    log "running on DISPLAY=$DISPLAY; state in $DIR; eval \"\$($0 env)\" to use it"
}

cmd_env() {
    [ -f "$ENVF" ] || die "no test desktop running from $DIR (run: $0 start)"
    cat "$ENVF"
}

cmd_status() {
    [ -f "$PIDS" ] || { log "not running ($DIR)"; return 1; }
    local pid name rc=0
    while read -r pid name; do
        if alive "$pid" && [ "$(comm_of "$pid")" = "$name" ]; then
            echo "alive $pid $name"
        else
            echo "dead  $pid $name"
            rc=1
        fi
    done <"$PIDS"
    return $rc
}

case "${1:-}" in
    start) cmd_start ;;
    stop) cmd_stop ;;
    env) cmd_env ;;
    status) cmd_status ;;
    *)
        echo "usage: $0 start|stop|env|status" >&2
        exit 2
        ;;
esac
