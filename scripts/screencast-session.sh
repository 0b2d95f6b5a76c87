#!/usr/bin/env bash
# The screen sharing services of a Wayland desktop, on the session bus and in
# the XDG_RUNTIME_DIR of the environment: PipeWire, WirePlumber (which links
# a reader to the screen's stream) and a ScreenCast portal.
#
#   scripts/screencast-session.sh start DIR [PORTAL_PROGRAM]
#   scripts/screencast-session.sh stop DIR
#
# PORTAL_PROGRAM is a stand-in portal to run (the tests' fake one, which owns
# org.freedesktop.portal.Desktop and says "ready" once its screen's stream
# exists); without it the real xdg-desktop-portal is left to bus activation.
# Logs and pids go to DIR; stop ends only the pids started here.
set -euo pipefail

cmd="${1:-}"
DIR="${2:-}"
[ -n "$cmd" ] && [ -n "$DIR" ] || { echo "usage: $0 start|stop DIR [PORTAL_PROGRAM]" >&2; exit 2; }
PIDS="$DIR/pids"

log() { echo "screencast-session: $*" >&2; }

stop() {
    [ -f "$PIDS" ] || return 0
    local pid name
    # The last started first.
    tac "$PIDS" | while read -r pid name; do
        if kill -0 "$pid" 2>/dev/null && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "${name:0:15}" ]; then
            kill "$pid" 2>/dev/null || true
            for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
            kill -9 "$pid" 2>/dev/null || true
        fi
    done
    rm -f "$PIDS"
}

wait_for() {  # seconds, what, test...
    local secs="$1" what="$2"
    shift 2
    for _ in $(seq $((secs * 10))); do
        if "$@"; then return 0; fi
        sleep 0.1
    done
    log "$what did not come up in ${secs}s (logs in $DIR)"
    stop
    exit 1
}

start() {
    local portal="${1:-}"
    : "${XDG_RUNTIME_DIR:?XDG_RUNTIME_DIR must be set}"
    : "${DBUS_SESSION_BUS_ADDRESS:?a session bus must be running}"
    for p in pipewire wireplumber pw-cli; do
        command -v "$p" >/dev/null || { log "$p is not installed (Debian packages pipewire, pipewire-bin, wireplumber)"; exit 1; }
    done
    mkdir -p "$DIR"
    stop
    : >"$PIDS"
    # Our own PipeWire, whatever runs elsewhere.
    pipewire >"$DIR/pipewire.log" 2>&1 &
    echo "$! pipewire" >>"$PIDS"
    wait_for 10 "pipewire" test -S "$XDG_RUNTIME_DIR/pipewire-0"
    wireplumber >"$DIR/wireplumber.log" 2>&1 &
    echo "$! wireplumber" >>"$PIDS"
    wait_for 10 "wireplumber" sh -c 'pw-cli ls Client 2>/dev/null | grep -qi wireplumber'
    if [ -n "$portal" ]; then
        "$portal" >"$DIR/portal.log" 2>"$DIR/portal.err" &
        echo "$! $(basename "$portal")" >>"$PIDS"
        wait_for 15 "the stand-in portal" grep -q '^ready' "$DIR/portal.log"
    fi
    log "running (pids in $PIDS)"
}

case "$cmd" in
    start) shift 2; start "$@" ;;
    stop) stop ;;
    *) echo "usage: $0 start|stop DIR [PORTAL_PROGRAM]" >&2; exit 2 ;;
esac
